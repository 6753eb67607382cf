// Checking the server settings of an account before it is added: an IMAP login with the address and
// password, then a connection to the SMTP server without logging in. Stores nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/net/tls_settings.h"
#include "models/error.h"

namespace astel {

struct ConnectionTestResult {
  bool imap_ok = false;
  bool smtp_ok = false;
  std::optional<std::string> imap_error;  // the user's text; none when imap_ok
  std::optional<std::string> smtp_error;
};
// {"imapOk", "smtpOk", "imapError", "smtpError"} in that order.
void to_json(nlohmann::ordered_json& j, const ConnectionTestResult& v);

struct ConnectionTestSettings {
  std::string email;
  std::string imap_host;
  uint16_t imap_port = 993;
  std::string smtp_host;
  uint16_t smtp_port = 465;
  std::string password;
};

struct ConnectionTestLimits {
  std::chrono::milliseconds each{10'000};   // the IMAP login, and then the SMTP check
  std::chrono::milliseconds logout{3'000};  // LOGOUT after a good login
  uint16_t starttls_port = 587;             // the SMTP port that means plain + STARTTLS
};

// INVALID_OP "Не указан IMAP-сервер" for an empty IMAP host, before anything is tried. Otherwise
// the two checks one after the other, each within its limit: an attempt whose limit passes is told to
// stop and its connection closes at once; its result is ignored whenever it would have come. Blocks
// for at most about 2 x limits.each + limits.logout.
Result<ConnectionTestResult> test_connection(const ConnectionTestSettings& settings, const net::TlsSettings& tls,
                                             const ConnectionTestLimits& limits = {});

}  // namespace astel
