// A scripted SMTP server over TLS for the faults aiosmtpd will not produce: a dialogue that goes
// well except at the steps given, where the test's action runs instead of the good answer.
//
//   ScriptedSmtp smtp({{"END", [](ScriptedConn& c) { c.close(); }}});  // drops after the final dot
//   send_message(smtp.account(), "pw", message, smtp.tls());
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/net/tls_settings.h"
#include "models/rows.h"
#include "peers/scripted_server.h"
#include "peers/test_ca.h"

namespace astel::test {

using Act = std::function<void(ScriptedConn&)>;

struct ScriptedSmtp {
  TestCa ca;
  ScriptedServer server;
  // Steps: "greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "END" (after the final dot), "QUIT".
  // EHLO offers AUTH PLAIN and nothing else; every AUTH is accepted.
  explicit ScriptedSmtp(std::map<std::string, Act> acts = {});
  // An account of user@example.test that sends through this server ("localhost").
  Account account() const;
  net::TlsSettings tls() const;
};

}  // namespace astel::test
