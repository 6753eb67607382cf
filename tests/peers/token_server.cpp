/*
 * Starts the Python token server from the source folder over TLS with a certificate from its own
 * CA, handing it the canned answers as a JSON file plus paths where it logs requests and writes
 * its port. requests() reads that log back, one JSON value per line.
 */
#include "peers/token_server.h"

#include <filesystem>
#include <sstream>

namespace astel::test {

namespace {

std::string script_path() { return (std::filesystem::path(__FILE__).parent_path() / "token_server.py").string(); }

}  // namespace

TokenServer::TokenServer(const nlohmann::json& answers) : dir_("astel-token"), ca_("Astel Token Test CA") {
  ServerCert cert = ca_.issue({"localhost", "127.0.0.1"});
  write_file(dir_.file("answers.json"), answers.dump());
  const std::string out = dir_.file("peer.out");
  const std::string port_file = dir_.file("port");
  const std::vector<std::string> argv = {"/usr/bin/python3", script_path(), cert.cert_path, cert.key_path,
                                         dir_.file("answers.json"), dir_.file("requests.log"), port_file};
  // The script binds port 0 and writes the port it got once it listens.
  process_.emplace("token server", argv, out, [&port_file]() -> std::optional<uint16_t> {
    // The port file's existence is the sign that the server listens.
    if (!std::filesystem::exists(port_file)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(read_file(port_file)));
  });
}

astel::net::TlsSettings TokenServer::tls_settings() const { return astel::net::tls_settings_from_pem(ca_.ca_pem()); }

std::vector<nlohmann::json> TokenServer::requests() const {
  std::vector<nlohmann::json> out;
  // Before any request the log may not exist; that gives an empty list.
  if (!std::filesystem::exists(dir_.file("requests.log"))) return out;
  std::istringstream lines(read_file(dir_.file("requests.log")));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace astel::test
