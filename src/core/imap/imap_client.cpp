/*
 * Runs an IMAP session over one stream: each command goes inside an Exchange from
 * ImapSession::begin, which holds the session mutex and sets the stream's deadline for that
 * exchange. Commands get tags "a1", "a2", ..., are written by send, and are answered through
 * read_for and finish, which pass untagged responses to a callback and stop at the tagged status.
 * Every parsed response goes through observe, so CAPABILITY data or a [CAPABILITY ...] code
 * replaces the cached list. A connection failure noted in any exchange marks the session broken,
 * and begin and send then refuse at once. The connect functions run TLS set-up, the greeting and
 * one authentication, in that order, under one shared set-up deadline.
 */
#include "core/imap/imap_client.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/base64.h"
#include "util/try.h"

namespace astel::imap {
namespace {

// Splits the args of a [CAPABILITY ...] code.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t b = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// Returned by begin and send once mark_broken has run; the failure itself was already reported to
// the exchange that hit it.
ImapClientError broken_error() { return ImapClientError::io("the connection failed in an earlier exchange"); }

}  // namespace

// Stops at the first CR or LF and names it in the error. Neither can stand in an atom or a quoted
// string, and one sent raw would end the command line early.
ImapResult<void> refuse_line_breaks(std::string_view text) {
  for (char c : text) {
    if (c == '\r') return tl::unexpected(ImapClientError::client(ImapError::Kind::InvalidChar, "'\\r'"));
    if (c == '\n') return tl::unexpected(ImapClientError::client(ImapError::Kind::InvalidChar, "'\\n'"));
  }
  return {};
}

// Any status other than NO maps to Kind::Bad; every caller here uses it only for a tagged reply
// that is not OK.
ImapClientError status_error(const StatusResponse& st) {
  return ImapClientError::client(st.status == Status::No ? ImapError::Kind::No : ImapError::Kind::Bad, st.text);
}

// Only backslash and double quote are escaped, so a"b\c becomes "a\"b\\c". Line breaks are refused
// first because quoting cannot carry them.
ImapResult<std::string> quote_imap_string(std::string_view text) {
  ASTEL_TRY(refuse_line_breaks(text));
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// source_ is bound to *stream_, so it relies on stream_ already holding the moved stream when it
// is built, which the member declaration order decides.
ImapSession::ImapSession(std::unique_ptr<net::Stream> stream, ImapTimeouts timeouts, ReaderLimits limits)
    : stream_(std::move(stream)), source_(*stream_), timeouts_(timeouts), limits_(limits) {}

// state_mu_ guards broken_ and caps_ apart from mu_, so these can be read while another thread
// holds an exchange.
bool ImapSession::is_broken() const {
  std::lock_guard l(state_mu_);
  return broken_;
}

void ImapSession::mark_broken() {
  std::lock_guard l(state_mu_);
  broken_ = true;
}

// Returns a copy, so the caller keeps a stable list while observe may replace caps_.
std::vector<std::string> ImapSession::capabilities() const {
  std::lock_guard l(state_mu_);
  return caps_;
}

// Names compare without regard to ASCII case, so "literal+" matches LITERAL+.
bool ImapSession::has_capability(std::string_view name) const {
  std::lock_guard l(state_mu_);
  return std::any_of(caps_.begin(), caps_.end(), [&](const std::string& c) { return ascii_iequals(c, name); });
}

void ImapSession::record_capabilities(std::vector<std::string> names) {
  std::lock_guard l(state_mu_);
  caps_ = std::move(names);
}

// The lock moves into the Exchange, so only one exchange at a time talks on the stream until that
// Exchange is destroyed. Each exchange gets a fresh overall deadline of timeouts_.exchange, and
// the stream's wait is computed from the response timeout and that deadline.
ImapResult<ImapSession::Exchange> ImapSession::begin() {
  std::unique_lock lock(mu_);
  if (is_broken()) return tl::unexpected(broken_error());
  exchange_end_ = std::chrono::steady_clock::now() + timeouts_.exchange;
  stream_->set_wait(timeouts_.wait(timeouts_.response, exchange_end_));
  return Exchange(this, std::move(lock));
}

// Only errors that is_connection_failure accepts mark the session broken; a NO or BAD leaves it
// usable.
ImapClientError ImapSession::Exchange::note(ImapClientError e) {
  if (is_connection_failure(e)) s_->mark_broken();
  return e;
}

net::Stream& ImapSession::Exchange::stream() { return *s_->stream_; }

// Recomputes the wait from the given limit, still against the exchange deadline that begin set.
void ImapSession::Exchange::set_stall_limit(std::chrono::milliseconds limit) {
  s_->stream_->set_wait(s_->timeouts_.wait(limit, s_->exchange_end_));
}

ImapResult<std::string> ImapSession::Exchange::send(std::string_view command) {
  return send(ImapArgs{ImapArg::atom(std::string(command))});
}

// A write error and a flush error are reported alike, and either may mark the session broken
// through note.
ImapResult<void> ImapSession::Exchange::send_raw(std::string_view bytes) {
  auto w = s_->stream_->write(bytes);
  if (w) w = s_->stream_->flush();
  if (!w) return tl::unexpected(note(net_failure(w.error())));
  return {};
}

ImapResult<std::string> ImapSession::Exchange::read_bytes() {
  s_->stream_->restart_progress();  // the speed floor is per response
  auto bytes = read_response(s_->source_, s_->limits_);
  if (!bytes) {
    ImapClientError e = std::move(bytes).error();
    // Only a listening window may end quietly. Under a response wait the answer is still owed: a
    // late one would be taken for the next command's, so the session cannot be used again.
    if (e.quiet && s_->stream_->wait().stall_limit) e.quiet = false;
    return tl::unexpected(note(std::move(e)));
  }
  return std::move(*bytes);
}

// Both forms replace the whole cached list: untagged CAPABILITY data, or a [CAPABILITY ...] code
// in a status response, whose arguments are split on spaces.
void ImapSession::Exchange::observe(const Response& resp) {
  if (auto* caps = std::get_if<Capabilities>(&resp)) {
    s_->record_capabilities(caps->names);
  } else if (auto* st = std::get_if<StatusResponse>(&resp)) {
    if (st->code && st->code->name == "CAPABILITY") s_->record_capabilities(split_words(st->code->args));
  }
}

// A parse failure is returned without going through note, so it does not mark the session broken.
ImapResult<Response> ImapSession::Exchange::read() {
  std::string bytes = ASTEL_TRY(read_bytes());
  auto resp = parse_response(bytes);
  if (!resp) return tl::unexpected(std::move(resp).error());
  observe(*resp);
  return std::move(*resp);
}

// Reads until a response parses. An unparsable line that starts with the tag and a space is the
// tagged reply itself, so its error ends the wait: for tag "a3", "a3 OK" matches but "a30 ..."
// does not. Any other unparsable line is kept in unparsed, the last one winning, and reading goes
// on.
ImapResult<Response> ImapSession::Exchange::read_for(const std::string& tag,
                                                     std::optional<ImapClientError>& unparsed) {
  for (;;) {
    std::string bytes = ASTEL_TRY(read_bytes());
    auto resp = parse_response(bytes);
    if (resp) {
      observe(*resp);
      return std::move(*resp);
    }
    if (bytes.size() > tag.size() && bytes.compare(0, tag.size(), tag) == 0 && bytes[tag.size()] == ' ')
      return tl::unexpected(std::move(resp).error());
    unparsed = std::move(resp).error();
  }
}

// Ends at the first tagged status. An OK still fails if some untagged line could not be parsed, so
// partial data is never taken as complete. A continuation here means the server wants data this
// command never sends, so it counts as Unexpected.
ImapResult<StatusResponse> ImapSession::Exchange::finish(const std::string& tag,
                                                         const std::function<void(Response&)>& on_untagged) {
  std::optional<ImapClientError> unparsed;
  for (;;) {
    Response resp = ASTEL_TRY(read_for(tag, unparsed));
    if (auto* st = std::get_if<StatusResponse>(&resp); st && !st->tag.empty()) {
      if (st->tag != tag) return tl::unexpected(note(ImapClientError::client(ImapError::Kind::Unexpected)));
      if (st->status != Status::Ok) return tl::unexpected(status_error(*st));
      if (unparsed) return tl::unexpected(*unparsed);
      return std::move(*st);
    }
    if (std::holds_alternative<Continuation>(resp))
      return tl::unexpected(note(ImapClientError::client(ImapError::Kind::Unexpected)));
    if (on_untagged) on_untagged(resp);
  }
}

// Both overloads send first, so a send failure returns before anything is read.
ImapResult<StatusResponse> ImapSession::Exchange::command(std::string_view command,
                                                          const std::function<void(Response&)>& on_untagged) {
  const std::string tag = ASTEL_TRY(send(command));
  return finish(tag, on_untagged);
}

ImapResult<StatusResponse> ImapSession::Exchange::command(const ImapArgs& command,
                                                          const std::function<void(Response&)>& on_untagged) {
  const std::string tag = ASTEL_TRY(send(command));
  return finish(tag, on_untagged);
}

// Used while a literal waits for the server's go-ahead: nullopt means "+" came and the literal may
// follow; a tagged status means the server ended the command instead. Unparsable untagged lines
// here are not reported.
ImapResult<std::optional<StatusResponse>> ImapSession::Exchange::await_continuation(
    const std::string& tag, const std::function<void(Response&)>& on_untagged) {
  std::optional<ImapClientError> unparsed;  // an unparsable line before the "+" is not used
  for (;;) {
    Response resp = ASTEL_TRY(read_for(tag, unparsed));
    if (std::holds_alternative<Continuation>(resp)) return std::nullopt;
    if (auto* st = std::get_if<StatusResponse>(&resp); st && !st->tag.empty()) {
      if (st->tag != tag) return tl::unexpected(note(ImapClientError::client(ImapError::Kind::Unexpected)));
      return std::move(*st);
    }
    if (on_untagged) on_untagged(resp);
  }
}

namespace {

// Quoted strings are kept to 7-bit bytes; any byte from 0x80 up makes the argument go as a
// literal.
bool needs_literal(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// Every argument is checked before any byte is written, so a refused argument leaves no partial
// command on the wire. Atoms go raw, other strings quoted, strings with 8-bit bytes as literals.
ImapResult<std::string> ImapSession::Exchange::send(const ImapArgs& command) {
  if (s_->is_broken()) return tl::unexpected(broken_error());
  for (const ImapArg& a : command) {
    ASTEL_TRY(refuse_line_breaks(a.text));
    if (a.kind == ImapArg::Kind::String && a.text.find('\0') != std::string::npos)
      return tl::unexpected(ImapClientError::client(ImapError::Kind::InvalidChar, "'\\0'"));
  }
  const bool literal_plus = s_->has_capability("LITERAL+");
  // The counter advances here while the exchange holds mu_, so two exchanges never draw the same
  // tag.
  std::string tag = "a" + std::to_string(s_->next_tag_++);
  std::string line = tag;
  for (const ImapArg& a : command) {
    line += ' ';
    if (a.kind == ImapArg::Kind::Atom) {
      line += a.text;
      continue;
    }
    if (!needs_literal(a.text)) {
      line += ASTEL_TRY(quote_imap_string(a.text));
      continue;
    }
    // The count is in bytes: "pässword" has a two-byte 'ä', so it goes as {9}, or as {9+} under
    // LITERAL+, where the literal follows without waiting.
    line += "{" + std::to_string(a.text.size()) + (literal_plus ? "+}\r\n" : "}\r\n");
    // Without LITERAL+ the line so far is sent and the literal waits for "+"; the rest of the
    // command is then built afresh in line.
    if (!literal_plus) {
      ASTEL_TRY(send_raw(line));
      line.clear();
      if (auto ended = ASTEL_TRY(await_continuation(tag))) {
        // The server ended the command before the literal. An OK there cannot be a real result, so
        // it is Unexpected; NO or BAD becomes a status error.
        if (ended->status == Status::Ok) return tl::unexpected(note(ImapClientError::client(ImapError::Kind::Unexpected)));
        return tl::unexpected(status_error(*ended));
      }
    }
    line += a.text;
  }
  line += "\r\n";
  ASTEL_TRY(send_raw(line));
  return tag;
}

// An empty cache makes the next capabilities() call ask the server again.
void ImapSession::Exchange::forget_capabilities() { s_->record_capabilities({}); }

// observe stores the CAPABILITY reply while command runs, so the list is read back from the cache;
// a server that sends none leaves it empty.
ImapResult<std::vector<std::string>> ImapSession::Exchange::capabilities() {
  auto caps = s_->capabilities();
  if (!caps.empty()) return caps;
  ASTEL_TRY(command("CAPABILITY"));
  return s_->capabilities();
}

// TLS configuration and TLS protocol failures become tls errors, any other connect failure an io
// error; handshake failures go through net_failure.
ImapResult<std::unique_ptr<net::Stream>> connect_tls(const net::TlsSettings& settings, const std::string& host,
                                                     uint16_t port, const ImapTimeouts& timeouts,
                                                     std::chrono::steady_clock::time_point setup_end) {
  // The wait stays installed for the handshake: a server that sends it a byte now and then must
  // not keep the connection in set-up past its end.
  auto s = net::Stream::connect_tls(host, port, settings, timeouts.setup_wait(setup_end));
  if (!s) {
    const auto& e = s.error();
    if (e.kind == net::NetError::Kind::TlsConfig || e.kind == net::NetError::Kind::Tls)
      return tl::unexpected(ImapClientError::tls(e.text));
    return tl::unexpected(ImapClientError::io(e.text));
  }
  if (auto h = (*s)->handshake(); !h) return tl::unexpected(net_failure(h.error()));
  return std::move(*s);
}

// Reads exactly one response, with the set-up wait in place of the response wait that begin
// installed.
ImapResult<void> read_greeting(ImapSession& session, std::chrono::steady_clock::time_point setup_end) {
  auto ex = ASTEL_TRY(session.begin());
  ex.stream().set_wait(session.timeouts().setup_wait(setup_end));
  const std::string bytes = ASTEL_TRY(ex.read_bytes());
  // The content is not examined (a BYE greeting goes on to the login, which then fails);
  // only a CAPABILITY code is kept.
  if (auto resp = parse_response(bytes)) ex.observe(*resp);
  return {};
}

ImapResult<void> login(ImapSession& session, const std::string& user, const std::string& password) {
  auto ex = ASTEL_TRY(session.begin());
  // The list from before the login still tells how to send it (LITERAL+).
  const std::string tag =
      ASTEL_TRY(ex.send({ImapArg::atom("LOGIN"), ImapArg::string(user), ImapArg::string(password)}));
  // Cleared after the send but before finish, so a CAPABILITY code in the tagged OK, seen by
  // observe, becomes the post-login list; without one, the list is asked for again later.
  ex.forget_capabilities();
  ASTEL_TRY(ex.finish(tag));
  return {};
}

ImapResult<void> authenticate_xoauth2(ImapSession& session, const std::string& user, const std::string& token) {
  auto ex = ASTEL_TRY(session.begin());
  ex.forget_capabilities();
  const std::string tag = ASTEL_TRY(ex.send("AUTHENTICATE XOAUTH2"));
  // The XOAUTH2 initial response: base64 of "user=", the user, a 0x01 byte, "auth=Bearer ", the
  // token and two 0x01 bytes, sent as one line.
  const std::string answer = base64_encode("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01") + "\r\n";
  bool answered = false;
  std::optional<ImapClientError> unparsed;
  for (;;) {
    Response resp = ASTEL_TRY(ex.read_for(tag, unparsed));
    if (auto* c = std::get_if<Continuation>(&resp)) {
      // A challenge that is not valid base64 fails the login, and its error passes through note.
      if (!c->text.empty() && !base64_decode(c->text))
        return tl::unexpected(ex.note(ImapClientError::client(ImapError::Kind::AuthParse)));
      // The first challenge asks for the token. One after it carries the server's error (base64
      // JSON): an empty answer lets the tagged NO with the reason follow; the token goes once.
      ASTEL_TRY(ex.send_raw(answered ? std::string("\r\n") : answer));
      answered = true;
      continue;
    }
    auto* st = std::get_if<StatusResponse>(&resp);
    if (!st || st->tag.empty()) continue;  // untagged data is skipped
    if (st->tag != tag) return tl::unexpected(ex.note(ImapClientError::client(ImapError::Kind::Unexpected)));
    if (st->status != Status::Ok) return tl::unexpected(status_error(*st));
    // As in finish, an OK after an unreadable untagged line is still a failure.
    if (unparsed) return tl::unexpected(*unparsed);
    return {};
  }
}

namespace {

template <typename Auth>
ImapResult<ImapSessionPtr> connect_and(const net::TlsSettings& settings, const std::string& host, uint16_t port,
                                       const ImapTimeouts& timeouts, Auth&& auth) {
  // One deadline covers the TLS connect, the handshake and the greeting; it is taken before any of
  // them starts.
  const auto setup_end = timeouts.setup_end();
  auto session =
      std::make_shared<ImapSession>(ASTEL_TRY(connect_tls(settings, host, port, timeouts, setup_end)), timeouts);
  ASTEL_TRY(read_greeting(*session, setup_end));
  // Authentication runs under the per-exchange deadline that begin sets, not the set-up one.
  ASTEL_TRY(auth(*session));
  return session;
}

}  // namespace

ImapResult<ImapSessionPtr> connect_password(const net::TlsSettings& settings, const std::string& host,
                                            uint16_t port, const std::string& email, const std::string& password,
                                            const ImapTimeouts& timeouts) {
  return connect_and(settings, host, port, timeouts, [&](ImapSession& s) { return login(s, email, password); });
}

ImapResult<ImapSessionPtr> connect_xoauth2(const net::TlsSettings& settings, const std::string& host,
                                           uint16_t port, const std::string& email, const std::string& access_token,
                                           const ImapTimeouts& timeouts) {
  return connect_and(settings, host, port, timeouts,
                     [&](ImapSession& s) { return authenticate_xoauth2(s, email, access_token); });
}

ImapResult<void> logout_step(ImapSession& session) {
  // A broken session gets no LOGOUT and this counts as success, since nothing more can be sent on
  // it; no untagged callback is passed, so the server's BYE is only observed.
  if (session.is_broken()) return {};
  auto ex = ASTEL_TRY(session.begin());
  ASTEL_TRY(ex.command("LOGOUT"));
  return {};
}

}  // namespace astel::imap
