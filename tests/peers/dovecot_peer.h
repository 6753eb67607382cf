// A private Dovecot (IMAPS only) on a free loopback port, for integration tests and benchmarks.
//
//   DovecotPeer dv;                       // starts dovecot -F with its own config and test CA
//   dv.add_user("alice@example.test", "secret");
//   uint32_t uid = dv.inject("alice@example.test", "INBOX", raw_message);
//   connect with dv.host(), dv.port(), dv.tls_settings()
//
// Users come from a passwd-file (the password doubles as the XOAUTH2 bearer token); mail lives in
// maildir under the peer's temporary folder, owned by uid 65534. The server stops when the peer
// is destroyed, and also when the thread that made the peer ends (parent-death signal), so a
// leaked or crashed test leaves no server behind: make the peer on the test's main thread. Failures of the helpers throw std::runtime_error with doveadm's output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/net/tls_settings.h"
#include "peers/peer_util.h"
#include "peers/test_ca.h"

namespace astel::test {

struct DovecotOptions {
  // Mailboxes created at login with their special-use attribute; empty attribute means none.
  std::vector<std::pair<std::string, std::string>> mailboxes = {
      {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}, {"Archive", "\\Archive"}};
  // Server certificate names (default matches both "localhost" and "127.0.0.1").
  std::vector<std::string> cert_names = {"localhost", "127.0.0.1"};
  // Lines added to the server's configuration, e.g. "imap_idle_notify_interval = 1 secs".
  std::string extra_config;
};

class DovecotPeer {
 public:
  explicit DovecotPeer(DovecotOptions options = {});
  ~DovecotPeer();
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  const TestCa& ca() const { return ca_; }
  astel::net::TlsSettings tls_settings() const;  // anchors: the test CA only
  std::string dir() const { return dir_.path; }

  void add_user(const std::string& user, const std::string& password);

  // Stops the server (open connections drop) and starts it again on the same port with the same mail.
  void stop_server();
  void start_server();

  // Saves one message (doveadm save) and returns its UID; flags such as "\\Seen \\Flagged".
  uint32_t inject(const std::string& user, const std::string& mailbox, const std::string& raw,
                  const std::string& flags = {});
  // Writes many messages straight into the maildir, then lets Dovecot index them. Fast.
  void inject_bulk(const std::string& user, const std::string& mailbox, const std::vector<std::string>& raws);

  // op: "add", "remove" or "replace"; flags as IMAP flag text.
  void set_flags(const std::string& user, const std::string& mailbox, uint32_t uid, const std::string& op,
                 const std::string& flags);
  void expunge(const std::string& user, const std::string& mailbox, uint32_t uid);
  void create_mailbox(const std::string& user, const std::string& mailbox);
  void delete_mailbox(const std::string& user, const std::string& mailbox);
  void set_uidvalidity(const std::string& user, const std::string& mailbox, uint32_t uidvalidity);

  // UIDs present in the mailbox, ascending.
  std::vector<uint32_t> uids(const std::string& user, const std::string& mailbox);
  // The flags of one message as doveadm prints them (e.g. "\Seen \Flagged").
  std::string flags(const std::string& user, const std::string& mailbox, uint32_t uid);
  uint32_t uidvalidity(const std::string& user, const std::string& mailbox);
  std::vector<std::string> mailboxes(const std::string& user);

  // doveadm with this peer's config: doveadm -c <conf> args...
  std::string doveadm(std::vector<std::string> args, const std::string& stdin_data = {});

  // What each of the user's IMAP connections is doing, from the server's process titles: the client's
  // address and the command it is in, such as "127.0.0.1 IDLE". One entry a connection.
  std::vector<std::string> connections(const std::string& user) const;

 private:
  std::string config(const ServerCert& cert) const;
  bool start();  // true once the server listens on port_; false when it stopped or never listened
  void stop();
  std::string maildir_of(const std::string& user, const std::string& mailbox) const;

  DovecotOptions options_;
  TempDir dir_;
  TestCa ca_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string conf_path_;
  std::string passwd_;
};

}  // namespace astel::test
