// A scripted OAuth token endpoint (tests/peers/token_server.py, Python's http.server under TLS) on a
// free loopback port, with a certificate of its own test CA for "localhost" and 127.0.0.1.
//
//   test::TokenServer server({{{"status", 200}, {"body", R"({"access_token":"A","token_type":"bearer"})"}}});
//   setup.tls = server.tls_settings();
//   ... POST to server.base_url() + "/token" ...
//   server.requests()  // [{"method", "path", "headers": {lower-case name: value}, "body"}]
//
// Each request takes the next answer {"status", "body", "contentType"?, "headers"? {name: value}}; the
// last one repeats. The server ends with the peer, or with the test process if that dies first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/tls_settings.h"
#include "peers/peer_util.h"
#include "peers/test_ca.h"

namespace astel::test {

class TokenServer {
 public:
  explicit TokenServer(const nlohmann::json& answers);
  TokenServer(const TokenServer&) = delete;
  TokenServer& operator=(const TokenServer&) = delete;

  uint16_t port() const { return process_->port(); }
  std::string base_url() const { return "https://localhost:" + std::to_string(port()); }
  astel::net::TlsSettings tls_settings() const;  // anchors: this server's test CA only

  // Every request served so far, in order.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  TestCa ca_;
  std::optional<PeerProcess> process_;  // ends before the folder it writes in goes
};

}  // namespace astel::test
