/*
 * Runs one SMTP dialogue per call through the private Session class. open connects with implicit
 * TLS, or plain and then STARTTLS, reads the 220 greeting and records the extensions and AUTH
 * mechanisms from EHLO. authenticate picks a mechanism from those, transmit sends the envelope and
 * the dot-stuffed data, and quit ends the dialogue. Every read and write waits at most until the
 * nearer of the per-operation limit and the dialogue's end. A stream failure sets broken_ so no
 * QUIT is tried, and each SendFailure's kind records how far the message got.
 */
#include "core/smtp/smtp_client.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/net/tls_stream.h"
#include "core/smtp/smtp_reply.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/try.h"

namespace astel::smtp {

namespace {

// Message data is written in chunks of about this size, so one write time-out never covers more
// than 64 KiB plus one stuffed byte.
constexpr size_t kChunk = 64 * 1024;

spdlog::logger& logger() { return log::module("astel_lib::core::smtp_client"); }

using Fail = tl::unexpected<SendFailure>;
template <typename T>
using Step = tl::expected<T, SendFailure>;
using K = SendFailureKind;

Fail failure(K kind, std::string text) { return Fail(SendFailure{kind, std::move(text)}); }
// Impossibilities on the client side are Refused, because repeating them could never succeed.
Fail client_error(std::string_view cause) { return failure(K::Refused, fmt::format("internal client error: {}", cause)); }
// Transient by default; transmit turns a failed final read into DeliveryUnknown instead.
Fail response_error(std::string_view cause) { return failure(K::Transient, fmt::format("response error: {}", cause)); }

// Everything the network does wrong may pass; only settings that can never work are final.
Fail net_failure(const net::NetError& e, bool reading) {
  using NK = net::NetError::Kind;
  switch (e.kind) {
    case NK::Resolve:
    case NK::Connect: return failure(K::Transient, fmt::format("Connection error: {}", e.text));
    case NK::TlsConfig: return failure(K::Refused, fmt::format("tls error: {}", e.text));
    case NK::Tls: return failure(K::Transient, fmt::format("tls error: {}", e.text));
    case NK::TooLong: return response_error("SMTP response line too long");
    case NK::Closed:
      // Closed while reading means the server hung up mid-reply, so it is reported as a response
      // error.
      if (reading) return response_error("incomplete response");
      return failure(K::Transient, fmt::format("network error: {}", e.text));
    case NK::State: return client_error(e.text);
    case NK::Io:
    case NK::Timeout:
    case NK::Stalled:
    // These four fall through to the generic transient network error below.
    case NK::Cancelled: break;
  }
  return failure(K::Transient, fmt::format("network error: {}", e.text));
}

Fail reply_failure(const SmtpReply& r) {
  // For example, 421 gives Transient and 550 gives Refused. A 250 where 220 was expected gives a
  // response error.
  if (r.code >= 400 && r.code < 500) return failure(K::Transient, fmt::format("transient error ({}): {}", r.code, r.text()));
  if (r.code >= 500 && r.code < 600) return failure(K::Refused, fmt::format("permanent error ({}): {}", r.code, r.text()));
  return response_error(fmt::format("unexpected reply {}: {}", r.code, r.text()));
}

// A CR or LF inside a command would end it early and let the rest run as a command of its own
// (the EHLO name and the envelope come from what the user typed).
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Fail line_break_refused() { return client_error("command text contains a line break"); }

// Holds the server, TLS settings and options by reference, so they must outlive the Session; the
// free functions below keep them alive for its whole life.
class Session {
 public:
  Session(const SmtpServer& server, const net::TlsSettings& tls, const SmtpOptions& options)
      : server_(server), tls_(tls), options_(options), end_(std::chrono::steady_clock::now() + options.dialogue) {
    // A caller deadline earlier than now plus dialogue shortens the whole dialogue; a later one
    // changes nothing.
    if (options_.deadline && *options_.deadline < end_) end_ = *options_.deadline;
  }

  Step<void> open() {
    // An empty or malformed host is refused before any connection.
    if (!net::is_ip_literal(server_.host) && !net::is_valid_dns_name(server_.host)) {
      return failure(K::Refused, "tls error: неверное имя сервера: invalid dns name");
    }
    logger().debug("SMTP: соединение с {}:{} ({})", server_.host, server_.port,
                   server_.starttls ? "STARTTLS" : "TLS");
    auto s = server_.starttls ? net::Stream::connect_plain(server_.host, server_.port, wait())
                              : net::Stream::connect_tls(server_.host, server_.port, tls_, wait());
    if (!s) return net_failure(s.error(), false);
    stream_ = std::move(*s);
    // With implicit TLS the handshake comes before the greeting; on the STARTTLS port the greeting
    // arrives in clear.
    if (!server_.starttls) {
      stream_->set_wait(wait());
      if (auto h = stream_->handshake(); !h) return broken(h.error(), false);
    }
    auto greeting = ASTEL_TRY(read_reply());
    if (greeting.code != 220) return reply_failure(greeting);
    ASTEL_TRY(ehlo());
    if (server_.starttls) {
      // Without the extension the dialogue stops here rather than continuing in clear text.
      if (!extensions_.count("STARTTLS")) return client_error("STARTTLS is not supported on this server");
      auto r = ASTEL_TRY(command("STARTTLS"));
      if (r.code != 220) return reply_failure(r);
      stream_->set_wait(wait());
      if (auto t = stream_->start_tls(server_.host, tls_); !t) return broken(t.error(), false);
      // EHLO is repeated after the upgrade, and its answer replaces the extensions and mechanisms
      // learned before TLS.
      ASTEL_TRY(ehlo());
    }
    return {};
  }

  Step<void> authenticate(const SmtpLogin& login) {
    // The order is a preference: PLAIN is used whenever it is offered and LOGIN only otherwise.
    // OAuth accounts never fall back to a password mechanism.
    std::vector<std::string> wanted = login.oauth ? std::vector<std::string>{"XOAUTH2"}
                                                  : std::vector<std::string>{"PLAIN", "LOGIN"};
    auto chosen = std::find_if(wanted.begin(), wanted.end(), [&](const std::string& m) { return mechanisms_.count(m); });
    if (chosen == wanted.end()) return client_error("No compatible authentication mechanism was found");
    logger().debug("SMTP: аутентификация {}", *chosen);
    if (*chosen == "PLAIN") {
      // For example, user "a" and secret "b" give the bytes NUL a NUL b, sent as "AGEAYg==".
      std::string token = base64_encode(std::string(1, '\0') + login.user + '\0' + login.secret);
      return expect_auth_ok(secret_command("AUTH PLAIN " + token));
    }
    if (*chosen == "LOGIN") {
      auto r = secret_command("AUTH LOGIN");
      // LOGIN expects exactly two 334 challenges, answered with the base64 user and then the
      // secret. A 2xx before both are sent, or a third 334 after them, is a protocol mismatch.
      for (const std::string* part : {&login.user, &login.secret}) {
        if (!r) return Fail(r.error());
        if (r->code != 334) {
          if (r->positive()) return client_error("Unexpected number of challenges");
          return reply_failure(*r);
        }
        r = secret_command(base64_encode(*part));
      }
      if (r && r->code == 334) return client_error("Unexpected number of challenges");
      return expect_auth_ok(std::move(r));
    }
    std::string token = base64_encode("user=" + login.user + "\x01" + "auth=Bearer " + login.secret + "\x01\x01");
    auto r = secret_command("AUTH XOAUTH2 " + token);
    // The empty line acknowledges the error challenge; a second 334 after it is refused as a
    // mismatch.
    if (r && r->code == 334) r = secret_command("");  // the server's error details; the final reply follows
    if (r && r->code == 334) return client_error("Unexpected number of challenges");
    return expect_auth_ok(std::move(r));
  }

  Step<void> transmit(const mime::BuiltMessage& m) {
    // SMTPUTF8 is required only for a non-ASCII envelope and 8BITMIME only for non-ASCII message
    // bytes. Both are checked against the last EHLO answer before any envelope command.
    bool utf8_envelope = !is_ascii_text(m.sender) ||
                         std::any_of(m.recipients.begin(), m.recipients.end(), [](auto& r) { return !is_ascii_text(r); });
    if (utf8_envelope && !extensions_.count("SMTPUTF8")) {
      return client_error("Envelope contains non-ascii chars but server does not support SMTPUTF8");
    }
    bool eight_bit = !is_ascii_text(m.bytes);
    if (eight_bit && !extensions_.count("8BITMIME")) {
      auto refused = client_error("Message contains non-ascii chars but server does not support 8BITMIME");
      // The flag lets the caller tell this refusal apart from other Refused failures.
      refused.value().needs_8bitmime = true;
      return refused;
    }
    std::string mail = "MAIL FROM:<" + m.sender + ">";
    if (eight_bit) mail += " BODY=8BITMIME";
    if (utf8_envelope) mail += " SMTPUTF8";
    ASTEL_TRY(expect_positive(command(mail)));
    // One refused recipient stops the whole send; the recipients already accepted are not sent the
    // message.
    for (const auto& rcpt : m.recipients) ASTEL_TRY(expect_positive(command("RCPT TO:<" + rcpt + ">")));
    auto data = ASTEL_TRY(command("DATA"));
    if (data.code != 354) return reply_failure(data);
    ASTEL_TRY(write_dot_stuffed(m.bytes));
    // The server has the whole message now: without its reply nobody knows whether it took it.
    auto accepted = read_reply();
    // A failure of this read is DeliveryUnknown whatever its network kind.
    if (!accepted) return failure(K::DeliveryUnknown, accepted.error().text);
    return expect_positive(std::move(accepted));
  }

  // NOOP answered with 250.
  bool noop() {
    auto r = command("NOOP");
    return r && r->code == 250;
  }

  // QUIT only to a server still in step with us, and briefly: its answer changes nothing.
  void quit() {
    if (!stream_) return;
    // Set before QUIT is sent, so its write and its reply wait only quit_timeout.
    quitting_ = true;
    if (!broken_) (void)command("QUIT");
    stream_->set_wait(wait());
    stream_->close();
  }

 private:
  net::WaitControl wait() const {
    const auto limit = quitting_ ? options_.quit_timeout : options_.timeout;
    // For example, a 60 s timeout with 10 s left in the dialogue gives a 10 s wait. The cancelled
    // hook goes with every wait.
    return {std::min(std::chrono::steady_clock::now() + limit, end_), options_.cancelled};
  }

  // A failure of the stream itself: nothing more can be said on this connection.
  Fail broken(const net::NetError& e, bool reading) {
    broken_ = true;
    return net_failure(e, reading);
  }

  Step<SmtpReply> read_reply() {
    stream_->set_wait(wait());
    ReplyReader reader;
    for (;;) {
      auto line = stream_->read_line(kMaxReplyLine);
      if (!line) return broken(line.error(), true);
      auto reply = reader.add_line(*line);
      if (!reply) {
        broken_ = true;  // out of step with the server
        return failure(K::Transient, reply.error());
      }
      // An empty optional means more lines belong to this reply, so reading goes on.
      if (*reply) return std::move(**reply);
    }
  }

  Step<void> send_line(std::string_view line) {
    // The line and its CRLF are two writes under one wait, sent together by the flush.
    stream_->set_wait(wait());
    if (auto w = stream_->write(line); !w) return broken(w.error(), false);
    if (auto w = stream_->write("\r\n"); !w) return broken(w.error(), false);
    if (auto f = stream_->flush(); !f) return broken(f.error(), false);
    return {};
  }

  Step<SmtpReply> command(std::string_view line) {
    // Refused before anything is written, so the connection stays usable and broken_ is not set.
    if (has_line_break(line)) return line_break_refused();
    logger().debug("SMTP > {}", line);
    ASTEL_TRY(send_line(line));
    auto r = read_reply();
    if (r) logger().debug("SMTP < {} {}", r->code, r->text());
    return r;
  }

  // Like command, but the line carries a credential: it is never logged.
  Step<SmtpReply> secret_command(std::string_view line) {
    if (has_line_break(line)) return line_break_refused();
    ASTEL_TRY(send_line(line));
    auto r = read_reply();
    if (r) logger().debug("SMTP < {}", r->code);
    return r;
  }

  Step<void> expect_positive(Step<SmtpReply> r) {
    if (!r) return Fail(r.error());
    // positive() alone would let 3xx pass; here only 2xx passes, so a 354 to MAIL FROM is a
    // failure.
    if (!r->positive() || r->code / 100 == 3) return reply_failure(*r);
    return {};
  }

  Step<void> expect_auth_ok(Step<SmtpReply> r) {
    if (!r) return Fail(r.error());
    // Only 235 means the login succeeded; any other 2xx is reported as an unexpected reply.
    if (r->code != 235) return reply_failure(*r);
    return {};
  }

  Step<void> ehlo() {
    auto r = ASTEL_TRY(command("EHLO " + server_.client_name));
    if (r.code != 250) return reply_failure(r);
    Extensions found = parse_ehlo(r);
    extensions_ = std::move(found.keywords);
    mechanisms_ = std::move(found.auth_mechanisms);
    return {};
  }

  // The message with every line that starts with "." doubled, closed by CRLF "." CRLF.
  Step<void> write_dot_stuffed(std::string_view bytes) {
    std::string chunk;
    chunk.reserve(kChunk + 1024);
    bool line_start = true;
    auto flush_chunk = [&]() -> Step<void> {
      stream_->set_wait(wait());
      if (auto w = stream_->write(chunk); !w) return broken(w.error(), false);
      chunk.clear();
      return {};
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      // For example, a body line ".hi" goes out as "..hi", so the server does not read it as the
      // end of the data.
      if (line_start && c == '.') chunk.push_back('.');
      chunk.push_back(c);
      // line_start is true for the first byte and after each LF.
      line_start = c == '\n';
      // A flush error ends the loop at once through ASTEL_TRY, with broken_ already set by
      // flush_chunk.
      if (chunk.size() >= kChunk) ASTEL_TRY(flush_chunk());
    }
    // Data ending in "bye" with no newline gets a CRLF before the terminator. An empty message
    // sends only "." CRLF.
    if (!bytes.empty() && !line_start) chunk += "\r\n";
    chunk += ".\r\n";
    ASTEL_TRY(flush_chunk());
    stream_->set_wait(wait());
    if (auto f = stream_->flush(); !f) return broken(f.error(), false);
    return {};
  }

  const SmtpServer& server_;
  const net::TlsSettings& tls_;
  const SmtpOptions& options_;
  std::chrono::steady_clock::time_point end_;  // of the whole dialogue
  // Null until open connects; quit does nothing in that case.
  std::unique_ptr<net::Stream> stream_;
  std::set<std::string> extensions_;
  std::set<std::string> mechanisms_;
  bool broken_ = false;    // the stream failed or fell out of step: no QUIT
  bool quitting_ = false;  // waits are quit_timeout now
};

}  // namespace

std::string smtp_client_name(std::string_view email) {
  size_t at = email.find('@');
  // Without "@" the name is "localhost"; an address ending in "@" gives an empty name.
  if (at == std::string_view::npos) return "localhost";
  std::string_view rest = email.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

SmtpServer smtp_server_for(const Account& account, const SmtpOptions& options) {
  SmtpServer s;
  s.host = account.smtp_host.value_or("");
  // STARTTLS is chosen by the port alone: 587 with the default options means a plain connect and
  // then the upgrade, and any other port means TLS from the first byte.
  s.port = account.smtp_port ? static_cast<uint16_t>(*account.smtp_port) : 465;
  s.starttls = s.port == options.starttls_port;
  s.client_name = smtp_client_name(account.email);
  return s;
}

tl::expected<void, SendFailure> smtp_send(const SmtpServer& server, const SmtpLogin& login,
                                          const mime::BuiltMessage& message, const net::TlsSettings& tls,
                                          const SmtpOptions& options) {
  Session session(server, tls, options);
  auto r = session.open();
  if (r) r = session.authenticate(login);
  // Any failure of open or authenticate is marked before_envelope, since MAIL FROM was never sent.
  if (!r) r.error().before_envelope = true;
  if (r) r = session.transmit(message);
  // QUIT runs after success and after failure alike; it never changes r.
  session.quit();
  return r;
}

tl::expected<bool, std::string> smtp_test_connection(const SmtpServer& server, const net::TlsSettings& tls,
                                                     const SmtpOptions& options) {
  Session session(server, tls, options);
  auto opened = session.open();
  // NOOP is sent only after a successful open, and an open failure takes precedence over its
  // result.
  bool answered = opened && session.noop();
  session.quit();
  if (!opened) return tl::unexpected(std::move(opened.error().text));
  return answered;
}

tl::expected<void, SendFailure> send_message(const Account& account, const std::string& secret,
                                             const mime::BuiltMessage& message, const net::TlsSettings& tls,
                                             const SmtpOptions& options) {
  // auth_type "oauth2" selects XOAUTH2 and uses the secret as the bearer token.
  SmtpLogin login{account.email, secret, account.auth_type == "oauth2"};
  return smtp_send(smtp_server_for(account, options), login, message, tls, options);
}

}  // namespace astel::smtp
