/*
 * Runs the Python SMTP peer beside this source file as a child process and reads back what it
 * recorded. launch builds the command line from the options, the certificate issued in the
 * constructor and the temporary folder, then waits until the peer's output names its port; restart
 * launches again on that same port. received() parses the JSON-lines file the peer adds each
 * accepted message to.
 */
#include "peers/smtp_peer.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace astel::test {

namespace {

// Taken from __FILE__, so it names the script in the source tree the test was built from.
std::string script_path() { return (std::filesystem::path(__FILE__).parent_path() / "smtp_peer.py").string(); }

}  // namespace

SmtpPeer::SmtpPeer(SmtpPeerOptions options)
    : options_(std::move(options)), dir_("astel-smtp"), ca_("Astel SMTP Test CA"), cert_(ca_.issue(options_.cert_names)) {
  // The peer binds port 0 itself, so no other test can take its port between a choice and a bind.
  launch(0);
}

void SmtpPeer::stop() { process_.reset(); }

void SmtpPeer::restart() {
  // Resetting first ends the old peer (SIGTERM, then SIGKILL) so its port is free for the new one.
  process_.reset();
  launch(port_);
}

void SmtpPeer::launch(uint16_t port) {
  std::vector<std::string> argv = {"/usr/bin/python3", script_path(), "--port", std::to_string(port),
                                   "--out", dir_.path, "--mode", options_.mode, "--cert", cert_.cert_path,
                                   "--key", cert_.key_path, "--auth", options_.auth, "--user", options_.user,
                                   "--secret", options_.secret};
  // Optional flags are passed only when set, so the peer's own defaults apply otherwise.
  if (!options_.reply_mail.empty()) argv.insert(argv.end(), {"--reply-mail", options_.reply_mail});
  if (!options_.reply_rcpt.empty()) argv.insert(argv.end(), {"--reply-rcpt", options_.reply_rcpt});
  if (!options_.reply_data.empty()) argv.insert(argv.end(), {"--reply-data", options_.reply_data});
  if (options_.smtputf8) argv.push_back("--smtputf8");
  if (!options_.eight_bit_mime) argv.push_back("--no-8bitmime");
  const std::string out = dir_.file("peer.out");
  // It prints "ready <port>" once it listens.
  process_.emplace("SMTP peer", argv, out, [&out]() -> std::optional<uint16_t> {
    std::string said = read_file(out);
    auto at = said.find("ready ");
    // Waiting for the newline too keeps a half-written "ready 25" from being read as port 2.
    if (at == std::string::npos || said.find('\n', at) == std::string::npos) return std::nullopt;
    // stoi stops at the newline: "ready 40123\n" gives 40123.
    return static_cast<uint16_t>(std::stoi(said.substr(at + 6)));
  });
  port_ = process_->port();
}

astel::net::TlsSettings SmtpPeer::tls_settings() const { return astel::net::tls_settings_from_pem(ca_.ca_pem()); }

std::vector<SmtpReceived> SmtpPeer::received() const {
  std::vector<SmtpReceived> out;
  // No file yet means no message has been accepted.
  std::string text = std::filesystem::exists(dir_.file("received.jsonl")) ? read_file(dir_.file("received.jsonl")) : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without its newline is left for a later call, as the peer may still be writing
    // it.
    if (nl == std::string::npos) break;
    auto j = nlohmann::json::parse(text.substr(start, nl - start));
    start = nl + 1;
    SmtpReceived r;
    r.mail_from = j.value("mail_from", "");
    r.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
    r.data = base64_decode(j.value("data_b64", "")).value_or("");
    // These may be JSON null; anything but a string becomes empty, where value() would throw on
    // null.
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
