// Our SMTP client: one fresh connection per message, TLS from the first byte except on the STARTTLS
// port (587), where STARTTLS is required. Every network wait is bounded: each operation by
// kSmtpOperationLimit, the name lookup included, the whole dialogue by kSmtpDialogueLimit.
//
// Error texts: the kind, then ": " and the cause when there is one:
//   "transient error (4xx): <server text>", "permanent error (5xx): <server text>", "response error: ...",
//   "internal client error: ...", "Connection error: ...", "network error: ...", "tls error: ...".
// A command whose text holds CR or LF (an EHLO name or an address from what the user typed) is never
// sent: "internal client error: command text contains a line break".
// Nothing that carries a credential is ever logged.
//
// Each failure of a send also says how far the message got, for the outbox to decide on a retry.
// After a failed step QUIT is sent only to a server still answering, and waited for at most
// quit_timeout, so a stalled server costs one time-out a message, not two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/mime/build.h"
#include "core/net/tls_settings.h"
#include "models/rows.h"

namespace astel::smtp {

// Each network operation (a reply read whole, a chunk written) must end within this: a reply
// that a server trickles byte by byte ends there too, so SMTP needs no speed floor of its own.
inline constexpr std::chrono::seconds kSmtpOperationLimit{60};
// A whole send, however the bytes keep moving: a server that reads the message a little at a
// time cannot hold the outbox for hours. A 25 MiB message still goes out within it at 15 KiB/s.
inline constexpr std::chrono::minutes kSmtpDialogueLimit{30};
// QUIT and its reply, after success or failure: the outcome is known by then, so a server that
// does not answer it is not waited for long.
inline constexpr std::chrono::seconds kSmtpQuitLimit{5};

struct SmtpOptions {
  uint16_t starttls_port = 587;                             // the one port that means plain + STARTTLS
  std::chrono::milliseconds timeout = kSmtpOperationLimit;  // for each network operation
  std::chrono::milliseconds dialogue = kSmtpDialogueLimit;  // for the whole dialogue
  std::chrono::milliseconds quit_timeout = kSmtpQuitLimit;  // for QUIT and its reply
  // Also ends every wait: a limit for the whole dialogue, and a hook asked while waiting.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> cancelled;
};

struct SmtpServer {
  std::string host;
  uint16_t port = 465;
  bool starttls = false;
  std::string client_name;  // sent with EHLO
};

struct SmtpLogin {
  std::string user;
  std::string secret;  // password, or the OAuth access token
  bool oauth = false;  // XOAUTH2 only; otherwise PLAIN, then LOGIN
};

enum class SendFailureKind {
  // Refused for good: a 5xx reply (a refused login among them), or a message or account the client
  // cannot send as it is (no common mechanism, no STARTTLS, an envelope the server cannot take).
  Refused,
  // Nothing was handed over and trying later may work: no connection, a failed or dropped greeting,
  // TLS, EHLO or AUTH, a 4xx reply, a drop or time-out before the end of the message's data.
  Transient,
  // The whole message went out and the connection failed before the server's reply: it may have
  // been delivered, so sending it again could deliver it twice.
  DeliveryUnknown,
};

struct SendFailure {
  SendFailureKind kind = SendFailureKind::Refused;
  std::string text;                // as in the header comment
  bool before_envelope = false;    // the server failed before MAIL FROM: its other messages would too
  bool needs_8bitmime = false;     // refused before MAIL FROM: 8-bit data, and the server does not offer 8BITMIME
};

// The EHLO name: what follows the first "@" up to a second "@" or the end; "localhost" without "@".
std::string smtp_client_name(std::string_view email);

// Host, port (465 when none), security and client name of an account.
SmtpServer smtp_server_for(const Account& account, const SmtpOptions& options = {});

// Connects, greets, upgrades or wraps, authenticates and transmits the message bytes as they are.
tl::expected<void, SendFailure> smtp_send(const SmtpServer& server, const SmtpLogin& login,
                                          const mime::BuiltMessage& message, const net::TlsSettings& tls,
                                          const SmtpOptions& options = {});

// Connects, greets and upgrades without logging in, then NOOP and QUIT: the connection test of an
// account. false when the server did not answer the NOOP with 250; an error when the connection,
// the greeting, EHLO or the TLS set-up failed.
tl::expected<bool, std::string> smtp_test_connection(const SmtpServer& server, const net::TlsSettings& tls,
                                                     const SmtpOptions& options = {});

// send_message of an account: its server settings, its e-mail as the user name, XOAUTH2 for
// auth_type "oauth2", and the secret given.
tl::expected<void, SendFailure> send_message(const Account& account, const std::string& secret,
                                             const mime::BuiltMessage& message, const net::TlsSettings& tls,
                                             const SmtpOptions& options = {});

}  // namespace astel::smtp
