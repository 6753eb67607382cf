// A loopback SMTP server (aiosmtpd under /usr/bin/python3) in one of the variants a client meets:
// implicit TLS, STARTTLS required, plain without STARTTLS; chosen AUTH mechanisms or none; scripted
// 4xx/5xx replies. It keeps every accepted message for the test to inspect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/net/tls_settings.h"
#include "peers/peer_util.h"
#include "peers/test_ca.h"

namespace astel::test {

struct SmtpPeerOptions {
  std::string mode = "tls";             // "tls", "starttls" or "plain"
  std::string auth = "PLAIN,LOGIN";     // offered mechanisms ("XOAUTH2" too); empty: no AUTH
  std::string user = "user@example.test";
  std::string secret = "s3cret-Pa55";   // password, or the bearer token for XOAUTH2
  std::string reply_mail, reply_rcpt, reply_data;  // e.g. "451 4.3.0 Try later"
  bool smtputf8 = false;
  bool eight_bit_mime = true;           // false: EHLO does not offer 8BITMIME
  std::vector<std::string> cert_names = {"localhost", "127.0.0.1"};  // names on the server certificate
};

struct SmtpReceived {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;  // the message bytes as the server stored them (dot-stuffing undone)
  std::string ehlo;
  std::string auth_mechanism;
  std::string auth_user;
  bool tls = false;
  std::vector<std::string> mail_options;
};

class SmtpPeer {
 public:
  explicit SmtpPeer(SmtpPeerOptions options = {});
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::string host() const { return "localhost"; }
  uint16_t port() const { return port_; }
  astel::net::TlsSettings tls_settings() const;  // anchors: the test CA only
  const SmtpPeerOptions& options() const { return options_; }

  // Every message accepted so far, in order (those of earlier runs of the server included).
  std::vector<SmtpReceived> received() const;

  // An outage: the server ends (connections are refused), then listens again on the same port.
  void stop();
  void restart();

 private:
  void launch(uint16_t port);  // 0: the system picks a free port

  SmtpPeerOptions options_;
  TempDir dir_;
  TestCa ca_;
  ServerCert cert_;
  uint16_t port_ = 0;
  std::optional<PeerProcess> process_;  // ends before the folder it writes in goes
};

}  // namespace astel::test
