/*
 * Builds a ScriptedServer script that plays a well-behaved SMTP server, replying to each verb with
 * a fixed good answer unless the test gave an action under that step's name; then the action runs
 * instead and the dialogue ends. ScriptedSmtp owns the test CA whose certificate the server
 * presents, and tls() lets clients verify against it.
 */
#include "peers/scripted_smtp.h"

namespace astel::test {
namespace {

ScriptedServer::Script smtp_dialogue(std::map<std::string, Act> acts) {
  return [acts = std::move(acts)](ScriptedConn& c) {
    // True when the good answer was sent and the dialogue may go on.
    auto step = [&](const char* name, const char* good) {
      if (auto it = acts.find(name); it != acts.end()) {
        it->second(c);
        return false;
      }
      c.send(good);
      return true;
    };
    if (!step("greeting", "220 scripted ESMTP\r\n")) return;
    while (auto line = c.read_line()) {
      // The verb is the text before the first space or CR; an unknown verb gets no answer and
      // reading continues.
      std::string verb = line->substr(0, line->find_first_of(" \r"));
      bool go = true;
      if (verb == "EHLO") go = step("EHLO", "250-scripted\r\n250 AUTH PLAIN\r\n");
      else if (verb == "AUTH") go = step("AUTH", "235 2.7.0 ok\r\n");
      else if (verb == "MAIL") go = step("MAIL", "250 2.1.0 ok\r\n");
      else if (verb == "RCPT") go = step("RCPT", "250 2.1.5 ok\r\n");
      else if (verb == "DATA") {
        if (!step("DATA", "354 go ahead\r\n")) return;
        // Message lines are read and dropped until the lone dot.
        while (auto body = c.read_line()) {
          if (*body == ".\r\n") break;
        }
        go = step("END", "250 2.0.0 queued\r\n");
      } else if (verb == "QUIT") {
        step("QUIT", "221 2.0.0 bye\r\n");
        return;
      }
      if (!go) return;
    }
  };
}

}  // namespace

ScriptedSmtp::ScriptedSmtp(std::map<std::string, Act> acts) : server(ca.issue(), smtp_dialogue(std::move(acts))) {}

Account ScriptedSmtp::account() const {
  Account a;
  a.email = "user@example.test";
  a.smtp_host = "localhost";
  a.smtp_port = server.port();
  a.auth_type = "password";
  return a;
}

net::TlsSettings ScriptedSmtp::tls() const { return net::tls_settings_from_pem(ca.ca_pem()); }

}  // namespace astel::test
