#include "peers/smtp_peer.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "util/base64.h"

extern char** environ;

namespace astel::test {

namespace {

std::string script_path() { return (std::filesystem::path(__FILE__).parent_path() / "smtp_peer.py").string(); }

}  // namespace

SmtpPeer::SmtpPeer(SmtpPeerOptions options) : options_(std::move(options)), dir_("astel-smtp"), ca_("Astel SMTP Test CA") {
  ServerCert cert = ca_.issue(options_.cert_names);
  // The peer binds port 0 itself, so no other test can take its port between a choice and a bind.
  std::vector<std::string> argv = {"/usr/bin/python3", script_path(), "--port", "0",
                                   "--out", dir_.path, "--mode", options_.mode, "--cert", cert.cert_path,
                                   "--key", cert.key_path, "--auth", options_.auth, "--user", options_.user,
                                   "--secret", options_.secret};
  if (!options_.reply_mail.empty()) argv.insert(argv.end(), {"--reply-mail", options_.reply_mail});
  if (!options_.reply_rcpt.empty()) argv.insert(argv.end(), {"--reply-rcpt", options_.reply_rcpt});
  if (!options_.reply_data.empty()) argv.insert(argv.end(), {"--reply-data", options_.reply_data});
  if (options_.smtputf8) argv.push_back("--smtputf8");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::string out = dir_.file("peer.out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start the SMTP peer");
  // It prints "ready <port>" once it listens.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string said;
  while ((said = read_file(out)).find('\n', said.find("ready ")) == std::string::npos) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > end) {
      std::string why = read_file(out);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("SMTP peer did not start: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = static_cast<uint16_t>(std::stoi(said.substr(said.find("ready ") + 6)));
}

SmtpPeer::~SmtpPeer() {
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

astel::net::TlsSettings SmtpPeer::tls_settings() const { return astel::net::tls_settings_from_pem(ca_.ca_pem()); }

std::vector<SmtpReceived> SmtpPeer::received() const {
  std::vector<SmtpReceived> out;
  std::string text = std::filesystem::exists(dir_.file("received.jsonl")) ? read_file(dir_.file("received.jsonl")) : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    auto j = nlohmann::json::parse(text.substr(start, nl - start));
    start = nl + 1;
    SmtpReceived r;
    r.mail_from = j.value("mail_from", "");
    r.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
    r.data = base64_decode(j.value("data_b64", "")).value_or("");
    r.ehlo = j["ehlo"].is_string() ? j["ehlo"].get<std::string>() : "";
    r.auth_mechanism = j["auth_mechanism"].is_string() ? j["auth_mechanism"].get<std::string>() : "";
    r.auth_user = j["auth_user"].is_string() ? j["auth_user"].get<std::string>() : "";
    r.tls = j.value("tls", false);
    r.mail_options = j.value("mail_options", std::vector<std::string>{});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace astel::test
