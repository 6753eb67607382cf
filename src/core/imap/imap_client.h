// The IMAP client: the authenticated session, connecting and logging in.
//
// Everything here blocks the calling thread; callers run it off the UI thread (command tasks,
// workers, IDLE watchers). Command tags are "a1", "a2", ... per connection. LOGIN and
// AUTHENTICATE lines are never logged.
//
// No wait is unbounded (ImapTimeouts): the name lookup, the connect, the TLS handshake and the
// greeting end together within kImapConnectTimeout, however their bytes trickle in; every exchange
// after them waits at most kImapResponseStall without a byte arriving (a long FETCH that keeps
// streaming never runs out), each response must bring kImapProgressFloor, and the whole exchange
// ends by kImapExchangeLimit.
// A time-out or a cancel is an I/O failure and breaks the session, wherever it falls. The one
// wait that may end quietly is a listening window: a wait the caller installs on the stream
// without a stall limit (IDLE's), which a deadline or cancel ends between responses with the
// error marked quiet and the session still in step.
//
// A session is used by one exchange at a time: every operation takes ImapSession::Exchange,
// which holds the session's mutex for the whole exchange (one command or a fixed series).
// An exchange that ends in a connection failure (is_connection_failure) marks the session
// broken: later commands, in this exchange or another, fail at once with the Io variant, and
// logout_step skips LOGOUT.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/imap/imap_error.h"
#include "core/imap/imap_parser.h"
#include "core/imap/imap_reader.h"
#include "core/net/tls_stream.h"

namespace astel::imap {

// Far above what a slow real server needs; a peer that says nothing for this long is gone.
inline constexpr std::chrono::seconds kImapConnectTimeout{30};  // lookup, TCP connect, TLS handshake, greeting in all
inline constexpr std::chrono::seconds kImapResponseStall{60};   // no byte of an answer for this long
// A peer that sends a byte now and then never trips the stall limit: a response that brings less
// than this in a minute is stalled all the same (a modem line moves hundreds of times as much).
inline constexpr net::ProgressFloor kImapProgressFloor{1024, std::chrono::seconds(60)};
// An exchange may take no longer than this in all, however its bytes keep coming, so a peer just
// above the floor cannot hold a session for hours. A 25 MiB message still arrives within it at
// 15 KiB/s, the largest literal taken (64 MiB) at 40 KiB/s.
inline constexpr std::chrono::minutes kImapExchangeLimit{30};

struct ImapTimeouts {
  std::chrono::milliseconds connect = kImapConnectTimeout;  // the set-up: lookup to greeting
  std::chrono::milliseconds response = kImapResponseStall;  // each wait of every exchange
  net::ProgressFloor floor = kImapProgressFloor;            // each response, from its first byte
  std::chrono::milliseconds exchange = kImapExchangeLimit;  // each exchange
  // Asked about every 200 ms while waiting; true ends the wait whatever the limits above (an
  // attempt that is given up or out of its own time). None: never.
  std::function<bool()> cancelled;

  // When a connection whose set-up starts now must have been greeted.
  std::chrono::steady_clock::time_point setup_end() const { return std::chrono::steady_clock::now() + connect; }
  // The set-up's wait: it ends at `end` whatever moves. No single wait of it may outlast the whole
  // set-up either, so the deadline always comes first and a greeting cut off is a failure of the
  // connection, never the quiet end of a listening window.
  net::WaitControl setup_wait(std::chrono::steady_clock::time_point end) const {
    return {end, cancelled, connect, std::nullopt};
  }

  // A wait with the stall limit given, the speed floor and the cancel hook, that ends at `end`.
  net::WaitControl wait(std::chrono::milliseconds stall, std::chrono::steady_clock::time_point end) const {
    return {end, cancelled, stall, floor};
  }
};

// A quoted IMAP string: backslashes doubled, double quotes escaped. CR or LF is refused with
// "Invalid character in input: '\r'" / "'\n'" before anything is sent.
ImapResult<std::string> quote_imap_string(std::string_view text);

// One piece of a command line. An atom (a verb, number, UID set, search key, parenthesised list)
// goes out as it is. A string is quoted, or, when it holds bytes over 127 (a quoted string is
// 7-bit text only, RFC 3501 §9), sent as a literal: "{n+}" where the server offers LITERAL+,
// otherwise "{n}" and the server's "+" awaited before the bytes.
struct ImapArg {
  enum class Kind { Atom, String };
  Kind kind;
  std::string text;

  static ImapArg atom(std::string text) { return {Kind::Atom, std::move(text)}; }
  static ImapArg string(std::string text) { return {Kind::String, std::move(text)}; }
  bool operator==(const ImapArg&) const = default;
};
using ImapArgs = std::vector<ImapArg>;
// The NO or BAD error of a tagged status.
ImapClientError status_error(const StatusResponse& status);
// Refuses text holding CR or LF (arguments sent bare, such as search criteria or flags).
ImapResult<void> refuse_line_breaks(std::string_view text);

class ImapSession {
 public:
  explicit ImapSession(std::unique_ptr<net::Stream> stream, ImapTimeouts timeouts = {}, ReaderLimits limits = {});
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  bool is_broken() const;
  void mark_broken();
  // The server's CAPABILITY list as last seen (after login: from the OK code or an untagged
  // CAPABILITY); empty when the server has not sent it. capabilities_step asks for it.
  std::vector<std::string> capabilities() const;
  bool has_capability(std::string_view name) const;  // case-insensitive; needs the list known

  // One exchange with the session's lock held for its whole life.
  class Exchange {
   public:
    Exchange(Exchange&&) = default;
    ~Exchange() = default;

    // Writes "aN <command>\r\n" and flushes; returns the tag. The command must hold no CR/LF.
    ImapResult<std::string> send(std::string_view command);
    // The same for a command of pieces, joined by single spaces. A synchronising literal that the
    // server answers with a completion instead of "+" ends the command: its NO or BAD is the
    // error (an OK is Unexpected). A piece holding CR or LF, or a string holding NUL, is refused
    // before anything is sent.
    ImapResult<std::string> send(const ImapArgs& command);
    // Writes bytes as they are (literal data, "DONE\r\n", an AUTHENTICATE answer) and flushes.
    ImapResult<void> send_raw(std::string_view bytes);
    // Reads the bytes of one response (literals included) without parsing them.
    ImapResult<std::string> read_bytes();
    // Records what a response says about the server (its CAPABILITY list).
    void observe(const Response& response);
    // Reads and parses one response. Untagged CAPABILITY data and CAPABILITY codes are recorded.
    // A response that does not parse fails with Parse; it was read whole, so the session stays
    // in step and usable.
    ImapResult<Response> read();
    // The next response of the running command `tag`. One that does not parse is skipped and
    // kept in `unparsed` (the command's failure once its completion has come); an unparsable
    // completion (the line starts with the tag) gives Parse at once.
    ImapResult<Response> read_for(const std::string& tag, std::optional<ImapClientError>& unparsed);
    // Reads to the completion tagged `tag`, handing every untagged response to on_untagged.
    // OK gives the status, or Parse when a response of the command did not parse; NO and BAD
    // give the No/Bad error with the server text; a continuation or another tag gives Unexpected.
    ImapResult<StatusResponse> finish(const std::string& tag,
                                      const std::function<void(Response&)>& on_untagged = {});
    // send + finish.
    ImapResult<StatusResponse> command(std::string_view command,
                                       const std::function<void(Response&)>& on_untagged = {});
    ImapResult<StatusResponse> command(const ImapArgs& command,
                                       const std::function<void(Response&)>& on_untagged = {});
    // After a line that announced a literal (or IDLE): waits for the server's "+". Gives nothing
    // when it came, or the tagged status when the server ended the command instead. Untagged
    // responses before it go to on_untagged.
    ImapResult<std::optional<StatusResponse>> await_continuation(const std::string& tag,
                                                                 const std::function<void(Response&)>& on_untagged = {});
    // The capability list, asking the server (CAPABILITY) when it is not known yet.
    ImapResult<std::vector<std::string>> capabilities();
    // Drops the recorded list: what a server offers before authentication need not be what it
    // offers after it, so a login that reports no list leaves it to be asked.
    void forget_capabilities();
    // Returns e, marking the session broken when e is a connection failure.
    ImapClientError note(ImapClientError e);

    // Each exchange starts with the session's response stall limit; this changes it for the
    // rest of the exchange (a shorter check such as the pool's NOOP). The exchange's end stays.
    void set_stall_limit(std::chrono::milliseconds limit);
    // E.g. to set IDLE's own deadline; the next exchange starts with the standard wait again.
    net::Stream& stream();
    ImapSession& session() { return *s_; }

   private:
    friend class ImapSession;
    Exchange(ImapSession* s, std::unique_lock<std::mutex> lock) : s_(s), lock_(std::move(lock)) {}
    ImapSession* s_;
    std::unique_lock<std::mutex> lock_;
  };

  // Locks the session and installs the standard wait; fails when it is broken.
  ImapResult<Exchange> begin();
  const ImapTimeouts& timeouts() const { return timeouts_; }

 private:
  friend class Exchange;
  void record_capabilities(std::vector<std::string> names);

  std::mutex mu_;
  mutable std::mutex state_mu_;  // guards broken_ and caps_ for readers outside an exchange
  std::unique_ptr<net::Stream> stream_;
  StreamSource source_;
  ImapTimeouts timeouts_;
  ReaderLimits limits_;
  uint32_t next_tag_ = 1;
  std::chrono::steady_clock::time_point exchange_end_;  // of the exchange under way
  bool broken_ = false;
  std::vector<std::string> caps_;
};

using ImapSessionPtr = std::shared_ptr<ImapSession>;

// TCP + TLS to host:port, verified against the settings' anchors, handshake done, all by
// `setup_end` (timeouts.setup_end() when the set-up began). A bad server name or TLS set-up gives
// Tls, a failed resolution or connect gives Io, a failed handshake the Imap variant with the I/O
// text.
ImapResult<std::unique_ptr<net::Stream>> connect_tls(const net::TlsSettings& settings, const std::string& host,
                                                     uint16_t port, const ImapTimeouts& timeouts,
                                                     std::chrono::steady_clock::time_point setup_end);

// Reads the greeting by the end of the set-up that connect_tls began (content not examined;
// CAPABILITY codes are recorded).
ImapResult<void> read_greeting(ImapSession& session, std::chrono::steady_clock::time_point setup_end);

// connect_tls, the greeting, LOGIN "user" "password".
ImapResult<ImapSessionPtr> connect_password(const net::TlsSettings& settings, const std::string& host,
                                            uint16_t port, const std::string& email, const std::string& password,
                                            const ImapTimeouts& timeouts = {});
// connect_tls, the greeting, AUTHENTICATE XOAUTH2.
ImapResult<ImapSessionPtr> connect_xoauth2(const net::TlsSettings& settings, const std::string& host,
                                           uint16_t port, const std::string& email, const std::string& access_token,
                                           const ImapTimeouts& timeouts = {});

// LOGIN on an open session (after the greeting); used by the connect steps and IDLE watchers.
ImapResult<void> login(ImapSession& session, const std::string& user, const std::string& password);
// AUTHENTICATE XOAUTH2 on an open session (after the greeting).
ImapResult<void> authenticate_xoauth2(ImapSession& session, const std::string& user, const std::string& token);

// LOGOUT to the tagged completion; skipped (success) on a broken session.
ImapResult<void> logout_step(ImapSession& session);

}  // namespace astel::imap
