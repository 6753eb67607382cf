// astel-e2e-dovecot: the mail servers of the browser tests, driven over standard input: one DovecotPeer,
// and on request an SMTP server (aiosmtpd) that keeps what it accepts and an OAuth token endpoint.
// Prints {"port": N, "ca": "<CA file>"} once it serves; then reads one JSON request a line and answers
// one JSON line: {"ok": true, "value": ...} or {"ok": false, "error": "..."}. Ends (and the servers with
// it) when standard input closes.
//   {"op": "add_user", "user": ..., "password": ...}     (again with another password changes it)
//   {"op": "create_mailbox", "user": ..., "mailbox": ...}
//   {"op": "kick", "user": ...}                                 (drops the user's connections)
//   {"op": "inject", "user": ..., "mailbox": ..., "raw": ...}   -> the new UID
//   {"op": "uids", "user": ..., "mailbox": ...}                 -> [UID, ...]
//   {"op": "flags", "user": ..., "mailbox": ..., "uid": N}      -> the IMAP flags as text
//   {"op": "smtp_start", "user": ..., "secret": ...}            -> {"port": N, "ca": "<file with both CAs>"}
//   {"op": "smtp_received"}                                     -> [{"from", "to": [...], "data"}, ...]
//   {"op": "inject_bulk", "user": ..., "mailbox": ..., "raws": [...]}   (many at once, in order)
//   {"op": "expunge", "user": ..., "mailbox": ..., "uid": N}
//   {"op": "uidvalidity", "user": ..., "mailbox": ...}         -> the mailbox's UIDVALIDITY
//   {"op": "set_uidvalidity", "user": ..., "mailbox": ..., "uidvalidity": N}
//   {"op": "token_start", "answers": [...]}   (tests/peers/token_server.h)
//                                   -> {"url": "https://localhost:N", "ca": "<file with every CA so far>"}
//   {"op": "token_requests"}                  -> [{"method", "path", "headers", "body"}, ...]
//   {"op": "log"}                             -> Dovecot's log so far (its logins name their method)
//   {"op": "connections", "user": ...}        -> what each of the user's connections does: ["127.0.0.1 IDLE", ...]
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/dovecot_peer.h"
#include "peers/peer_util.h"
#include "peers/smtp_peer.h"
#include "peers/token_server.h"

using nlohmann::json;

int main() {
  astel::test::DovecotPeer dv;
  std::unique_ptr<astel::test::SmtpPeer> smtp;
  std::unique_ptr<astel::test::TokenServer> token;
  std::cout << json{{"port", dv.port()}, {"ca", dv.ca().ca_path()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      json r = json::parse(line);
      std::string op = r.at("op");
      json value = nullptr;
      if (op == "add_user") dv.add_user(r.at("user"), r.at("password"));
      else if (op == "create_mailbox") dv.create_mailbox(r.at("user"), r.at("mailbox"));
      else if (op == "kick") dv.doveadm({"kick", r.at("user").get<std::string>()});
      else if (op == "inject") value = dv.inject(r.at("user"), r.at("mailbox"), r.at("raw"));
      else if (op == "uids") value = dv.uids(r.at("user"), r.at("mailbox"));
      else if (op == "flags") value = dv.flags(r.at("user"), r.at("mailbox"), r.at("uid").get<uint32_t>());
      else if (op == "smtp_start") {
        astel::test::SmtpPeerOptions o;
        o.user = r.at("user");
        o.secret = r.at("secret");
        smtp = std::make_unique<astel::test::SmtpPeer>(o);
        // One file the host trusts for both servers.
        std::string bundle = dv.dir() + "/both-cas.pem";
        std::ofstream(bundle) << dv.tls_settings().anchors_pem << "\n" << smtp->tls_settings().anchors_pem;
        value = {{"port", smtp->port()}, {"ca", bundle}};
      } else if (op == "smtp_received") {
        if (!smtp) throw std::runtime_error("no SMTP server started");
        value = json::array();
        for (const auto& m : smtp->received()) value.push_back({{"from", m.mail_from}, {"to", m.rcpt_tos}, {"data", m.data}});
      } else if (op == "inject_bulk") {
        dv.inject_bulk(r.at("user"), r.at("mailbox"), r.at("raws").get<std::vector<std::string>>());
      } else if (op == "expunge") {
        dv.expunge(r.at("user"), r.at("mailbox"), r.at("uid").get<uint32_t>());
      } else if (op == "uidvalidity") {
        value = dv.uidvalidity(r.at("user"), r.at("mailbox"));
      } else if (op == "set_uidvalidity") {
        dv.set_uidvalidity(r.at("user"), r.at("mailbox"), r.at("uidvalidity").get<uint32_t>());
      } else if (op == "token_start") {
        token = std::make_unique<astel::test::TokenServer>(r.at("answers"));
        std::string bundle = dv.dir() + "/all-cas.pem";
        std::ofstream out(bundle);
        out << dv.tls_settings().anchors_pem << "\n" << token->tls_settings().anchors_pem;
        if (smtp) out << "\n" << smtp->tls_settings().anchors_pem;
        value = {{"url", token->base_url()}, {"ca", bundle}};
      } else if (op == "token_requests") {
        if (!token) throw std::runtime_error("no token server started");
        value = token->requests();
      } else if (op == "connections") {
        value = dv.connections(r.at("user"));
      } else if (op == "log") {
        value = astel::test::read_file(dv.dir() + "/dovecot.log");
      } else throw std::runtime_error("unknown op " + op);
      answer = {{"ok", true}, {"value", value}};
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
