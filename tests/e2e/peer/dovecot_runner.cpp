// astel-e2e-dovecot: one DovecotPeer for the browser tests, driven over standard input.
// Prints {"port": N, "ca": "<CA file>"} once it serves; then reads one JSON request a line and answers
// one JSON line: {"ok": true, "value": ...} or {"ok": false, "error": "..."}. Ends (and the server with
// it) when standard input closes.
//   {"op": "add_user", "user": ..., "password": ...}     (again with another password changes it)
//   {"op": "create_mailbox", "user": ..., "mailbox": ...}
//   {"op": "inject", "user": ..., "mailbox": ..., "raw": ...}   -> the new UID
//   {"op": "uids", "user": ..., "mailbox": ...}                 -> [UID, ...]
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "peers/dovecot_peer.h"

using nlohmann::json;

int main() {
  astel::test::DovecotPeer dv;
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
      else if (op == "inject") value = dv.inject(r.at("user"), r.at("mailbox"), r.at("raw"));
      else if (op == "uids") value = dv.uids(r.at("user"), r.at("mailbox"));
      else throw std::runtime_error("unknown op " + op);
      answer = {{"ok", true}, {"value", value}};
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
