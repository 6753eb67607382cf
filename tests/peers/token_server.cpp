#include "peers/token_server.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork for the token server");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The script binds port 0 and writes the port it got once it listens.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!std::filesystem::exists(port_file)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > end) {
      std::string why = read_file(out);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("token server did not start: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = static_cast<uint16_t>(std::stoi(read_file(port_file)));
}

TokenServer::~TokenServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

astel::net::TlsSettings TokenServer::tls_settings() const { return astel::net::tls_settings_from_pem(ca_.ca_pem()); }

std::vector<nlohmann::json> TokenServer::requests() const {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(dir_.file("requests.log"))) return out;
  std::istringstream lines(read_file(dir_.file("requests.log")));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace astel::test
