// The IMAP client: its error type, the authenticated session, connecting and logging in.
//
// Everything here blocks the calling thread; callers run it off the UI thread (command tasks,
// workers, IDLE watchers). Command tags are "a1", "a2", ... per connection. LOGIN and
// AUTHENTICATE lines are never logged.
//
// A session is used by one exchange at a time: every operation takes ImapSession::Exchange,
// which holds the session's mutex for the whole exchange (one command or a fixed series).
// An exchange that fails abnormally (I/O, connection lost, unparsable or unexpected data) marks
// the session broken, since the stream may be out of step: later exchanges fail at once with
// the Io variant, and logout_step skips LOGOUT. A tagged NO/BAD does not break it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/imap/imap_parser.h"
#include "core/imap/imap_reader.h"
#include "core/net/tls_stream.h"
#include "models/error.h"

namespace astel::imap {

// An error of the IMAP client itself (the texts behind "IMAP: ").
struct ImapError {
  enum class Kind {
    Io,              // I/O failure on the connection, TLS included: detail is its text
    Bad,             // tagged BAD: detail is the server text
    No,              // tagged NO: detail is the server text
    ConnectionLost,  // "Connection Lost"
    Parse,           // "Unable to parse status response"
    Unexpected,      // "Encountered unexpected parse response"
    AuthParse,       // "Unable to parse authentication response"
    Utf8,            // "Unable to parse data as UTF-8 text"
    InvalidChar,     // detail is the character
    Append,          // "Could not append mail to mailbox"
    Unknown,         // "Unknown"
  };
  Kind kind;
  std::string detail;
};
std::string imap_error_text(const ImapError& error);

struct ImapClientError {
  enum class Variant { Imap, Tls, Io };
  Variant variant;
  ImapError imap{ImapError::Kind::Unknown, {}};  // for Imap
  std::string text;                              // for Tls and Io
  bool quiet = false;  // a deadline or cancel ended the wait between responses; session still usable

  static ImapClientError client(ImapError::Kind kind, std::string detail = {}) {
    return {Variant::Imap, {kind, std::move(detail)}, {}};
  }
  static ImapClientError tls(std::string t) { return {Variant::Tls, {}, std::move(t)}; }
  static ImapClientError io(std::string t) { return {Variant::Io, {}, std::move(t)}; }
  bool is_no() const { return variant == Variant::Imap && imap.kind == ImapError::Kind::No; }
  bool is_bad() const { return variant == Variant::Imap && imap.kind == ImapError::Kind::Bad; }
};

// "IMAP: {}", "TLS: {}" or "IO: {}".
std::string imap_error_display(const ImapClientError& error);
// The AppError of kind IMAP whose text is imap_error_display.
AppError imap_app_error(const ImapClientError& error);

template <typename T>
using ImapResult = tl::expected<T, ImapClientError>;

// A quoted IMAP string: backslashes doubled, double quotes escaped. CR or LF is refused with
// "Invalid character in input: '\r'" / "'\n'" before anything is sent.
ImapResult<std::string> quote_imap_string(std::string_view text);
// Refuses text holding CR or LF (arguments sent bare, such as search criteria or flags).
ImapResult<void> refuse_line_breaks(std::string_view text);

class ImapSession {
 public:
  explicit ImapSession(std::unique_ptr<net::Stream> stream, ReaderLimits limits = {});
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
    // Writes bytes as they are (literal data, "DONE\r\n", an AUTHENTICATE answer) and flushes.
    ImapResult<void> send_raw(std::string_view bytes);
    // Reads the bytes of one response (literals included) without parsing them.
    ImapResult<std::string> read_bytes();
    // Records what a response says about the server (its CAPABILITY list).
    void observe(const Response& response);
    // Reads and parses one response. Untagged CAPABILITY data and CAPABILITY codes are recorded.
    ImapResult<Response> read();
    // Reads to the completion tagged `tag`, handing every untagged response to on_untagged.
    // OK gives the status; NO and BAD give the No/Bad error with the server text; a
    // continuation or another tag gives Unexpected.
    ImapResult<StatusResponse> finish(const std::string& tag,
                                      const std::function<void(Response&)>& on_untagged = {});
    // send + finish.
    ImapResult<StatusResponse> command(std::string_view command,
                                       const std::function<void(Response&)>& on_untagged = {});
    // The capability list, asking the server (CAPABILITY) when it is not known yet.
    ImapResult<std::vector<std::string>> capabilities();

    net::Stream& stream();  // e.g. to set a deadline for IDLE
    ImapSession& session() { return *s_; }

   private:
    friend class ImapSession;
    Exchange(ImapSession* s, std::unique_lock<std::mutex> lock) : s_(s), lock_(std::move(lock)) {}
    ImapClientError note(ImapClientError e);  // marks the session broken when e is abnormal
    ImapSession* s_;
    std::unique_lock<std::mutex> lock_;
  };

  // Locks the session; fails when it is broken, unless allow_broken.
  ImapResult<Exchange> begin(bool allow_broken = false);

 private:
  friend class Exchange;
  void record_capabilities(std::vector<std::string> names);

  std::mutex mu_;
  mutable std::mutex state_mu_;  // guards broken_ and caps_ for readers outside an exchange
  std::unique_ptr<net::Stream> stream_;
  StreamSource source_;
  ReaderLimits limits_;
  uint32_t next_tag_ = 1;
  bool broken_ = false;
  std::vector<std::string> caps_;
};

using ImapSessionPtr = std::shared_ptr<ImapSession>;

// TCP + TLS to host:port, verified against the settings' anchors; the handshake runs on the
// first read (the greeting). A bad server name or TLS set-up gives Tls, a failed resolution or
// connect gives Io.
ImapResult<std::unique_ptr<net::Stream>> connect_tls(const net::TlsSettings& settings, const std::string& host,
                                                     uint16_t port);

// Reads the greeting (content not examined; CAPABILITY codes are recorded).
ImapResult<void> read_greeting(ImapSession& session);

// connect_tls, the greeting, LOGIN "user" "password".
ImapResult<ImapSessionPtr> connect_login_step(const net::TlsSettings& settings, const std::string& host,
                                              uint16_t port, const std::string& email, const std::string& password);
// connect_tls, the greeting, AUTHENTICATE XOAUTH2.
ImapResult<ImapSessionPtr> connect_xoauth2_step(const net::TlsSettings& settings, const std::string& host,
                                                uint16_t port, const std::string& email,
                                                const std::string& access_token);

// The caller-facing names of the same steps (all blocking here).
inline ImapResult<ImapSessionPtr> connect_password(const net::TlsSettings& settings, const std::string& host,
                                                   uint16_t port, const std::string& email,
                                                   const std::string& password) {
  return connect_login_step(settings, host, port, email, password);
}
inline ImapResult<ImapSessionPtr> connect_xoauth2(const net::TlsSettings& settings, const std::string& host,
                                                  uint16_t port, const std::string& email,
                                                  const std::string& access_token) {
  return connect_xoauth2_step(settings, host, port, email, access_token);
}

// LOGIN on an open session (after the greeting); used by the connect steps and IDLE watchers.
ImapResult<void> login(ImapSession& session, const std::string& user, const std::string& password);
// AUTHENTICATE XOAUTH2 on an open session (after the greeting).
ImapResult<void> authenticate_xoauth2(ImapSession& session, const std::string& user, const std::string& token);

// LOGOUT to the tagged completion; skipped (success) on a broken session.
ImapResult<void> logout_step(ImapSession& session);

}  // namespace astel::imap
