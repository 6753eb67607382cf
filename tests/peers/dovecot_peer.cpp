/*
 * Runs a private Dovecot IMAPS server as a child process for tests and drives its mail through
 * doveadm. The constructor lays out a temporary folder with run state, maildirs, homes and one
 * passwd-file per user. It then writes a config naming a freshly chosen loopback port and calls
 * start(), retrying on new ports when the server dies. start() forks dovecot in the foreground in
 * its own process group and waits until the master itself owns the listening socket, and stop()
 * signals that whole group. Every mail helper goes through doveadm() with conf_path_, so each
 * needs the constructor to have finished first.
 */
#include "peers/dovecot_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace astel::test {
namespace {

// Owner of the mail and home folders; it matches the uid and gid that the static userdb in
// config() gives every user, so the mail processes can write there.
constexpr uid_t kMailUid = 65534;
constexpr gid_t kMailGid = 65534;

// Creates the folder and any missing parents but hands only the last one to the mail owner; chown
// to another uid needs privilege, and without it the peer stops here with runtime_error.
void make_owned_dir(const std::string& path) {
  std::filesystem::create_directories(path);
  if (::chown(path.c_str(), kMailUid, kMailGid) != 0) throw std::runtime_error("chown failed: " + path);
}

// Emits one mailbox block per configured pair, to be placed inside the inbox namespace; auto =
// subscribe has Dovecot create and subscribe it, and an empty use leaves special_use out, so
// {"Sent", "\\Sent"} yields mailbox "Sent" with special_use = \Sent.
std::string special_use_block(const DovecotOptions& o) {
  std::string s;
  for (const auto& [name, use] : o.mailboxes) {
    s += "  mailbox \"" + name + "\" {\n    auto = subscribe\n";
    if (!use.empty()) s += "    special_use = " + use + "\n";
    s += "  }\n";
  }
  return s;
}

}  // namespace

DovecotPeer::DovecotPeer(DovecotOptions options) : options_(std::move(options)), dir_("astel-dovecot") {
  const std::string d = dir_.path;
  ::chmod(d.c_str(), 0755);  // the mail processes run as 65534 and must get through
  // Issued once and reused for every port attempt; only the config text changes between attempts.
  ServerCert cert = ca_.issue(options_.cert_names);
  std::filesystem::create_directories(d + "/run/state");
  make_owned_dir(d + "/mail");
  make_owned_dir(d + "/home");
  passwd_ = d + "/users";  // one passwd-file per user: a new user never waits for a reload
  std::filesystem::create_directories(passwd_);
  conf_path_ = d + "/dovecot.conf";
  // Dovecot cannot pick its own port (port 0 turns a listener off), so a free one is chosen first;
  // another test may take it before Dovecot binds it, and then Dovecot stops and a new port is
  // tried. It counts as started only when the listener on the port is its own.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    // config() reads port_, so the file is rewritten after each new port is picked.
    write_file(conf_path_, config(cert));
    if (start()) return;
    // dovecot.out holds the master's stdout and stderr from start(), and dovecot.log is the
    // config's log_path; only the last attempt's text survives into the exception.
    why = read_file(d + "/dovecot.out") + read_file(d + "/dovecot.log");
    // Ends whatever is left of the failed attempt's process group before the next port is tried.
    stop();
  }
  throw std::runtime_error("dovecot did not start: " + why);
}

std::string DovecotPeer::config(const ServerCert& cert) const {
  const std::string d = dir_.path;
  // The passdb reads passwd_/%u, the very file add_user() writes, and the userdb gives each user
  // uid and gid 65534 with a home and maildir named by the user. Only the imaps listener is open,
  // because the plain imap listener has port 0. instance_name differs per port, and extra_config
  // comes last so its lines follow the defaults.
  return
      "protocols = imap\n"
      "listen = 127.0.0.1\n"
      "base_dir = " + d + "/run\n"
      "state_dir = " + d + "/run/state\n"
      "instance_name = astel-test-" + std::to_string(port_) + "\n"
      "log_path = " + d + "/dovecot.log\n"
      "ssl = required\n"
      "ssl_cert = <" + cert.cert_path + "\n"
      "ssl_key = <" + cert.key_path + "\n"
      "ssl_min_protocol = TLSv1.2\n"
      "auth_mechanisms = plain login xoauth2\n"
      "auth_failure_delay = 0\n"
      // Refused logins answer at once, and no penalty slows the logins after them.
      "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"

      "disable_plaintext_auth = yes\n"
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + passwd_ + "/%u\n}\n"
      "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + d + "/home/%u\n}\n"
      "mail_location = maildir:" + d + "/mail/%u\n"
      "first_valid_uid = 1\n"
      "mail_max_userip_connections = 100\n"
      // Process titles name each connection's user and the command it is in (idling()).
      "verbose_proctitle = yes\n"
      "namespace inbox {\n  inbox = yes\n  separator = /\n" + special_use_block(options_) + "}\n"
      "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
      "  inet_listener imaps {\n    port = " + std::to_string(port_) + "\n    ssl = yes\n  }\n}\n" +
      options_.extra_config;
}

bool DovecotPeer::start() {
  // Built before the fork, like conf_path_, so the child makes only system calls before exec.
  std::string out = dir_.file("dovecot.out");
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork for dovecot");
  if (pid_ == 0) {
    // The server goes when the test process goes, even when the peer is leaked or the test dies.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever arrive, so the child
    // quits instead.
    if (::getppid() != parent) ::_exit(1);
    ::setpgid(0, 0);  // the server's processes in a group of their own, so stop() ends all of them
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execlp("dovecot", "dovecot", "-F", "-c", conf_path_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls every 20 ms for up to ten seconds, each time first reaping a master that exited and then
  // asking whether the master's own fds hold the LISTEN socket on port_; a server from another
  // test on that port does not count.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it stopped: the port was taken, or worse
      return false;
    }
    if (listens_on(pid_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout pid_ stays set, so the caller's stop() still ends the group.
  return false;
}

void DovecotPeer::stop_server() { stop(); }

void DovecotPeer::start_server() {
  // Does nothing while a server is running; otherwise it restarts with the same port_ and config,
  // which fails with an exception if something else took the port meanwhile.
  if (pid_ <= 0 && !start()) throw std::runtime_error("dovecot did not start again on port " + std::to_string(port_));
}

DovecotPeer::~DovecotPeer() { stop(); }

void DovecotPeer::stop() {
  // Nothing to end when no server was started or it has already been reaped.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);  // a login or mail process that outlived the master would go on serving
  pid_ = -1;
}

astel::net::TlsSettings DovecotPeer::tls_settings() const { return astel::net::tls_settings_from_pem(ca_.ca_pem()); }

void DovecotPeer::add_user(const std::string& user, const std::string& password) {
  // The file line is user:{PLAIN}password plus empty fields and the nodelay extra. A colon or
  // newline in the user, or a newline in the password, would break that line, and a slash would
  // put the file outside passwd_. Calling again for the same user replaces the password.
  if (user.find_first_of(":\n") != std::string::npos || password.find('\n') != std::string::npos)
    throw std::runtime_error("user or password not fit for a passwd-file");
  if (user.find('/') != std::string::npos) throw std::runtime_error("user names a path");
  write_file(passwd_ + "/" + user, user + ":{PLAIN}" + password + "::::::nodelay=yes\n");
}

std::vector<std::string> DovecotPeer::connections(const std::string& user) const {
  std::vector<std::string> found;
  // With no running server there is no group to match.
  if (pid_ <= 0) return found;
  // "<instance>/imap [user 127.0.0.1 IDLE]"
  const std::string prefix = "/imap [" + user + " ";
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    // The server's processes are in its own process group: field 5 of stat, after the command in ().
    const std::string stat = read_file("/proc/" + pid + "/stat");
    // Parsing after the last ")" skips the command name, which may itself hold spaces or
    // parentheses. A process that vanished reads as empty: rfind gives npos, npos + 1 wraps to 0,
    // and the empty stream fails the parse, so it is skipped.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp) || pgrp != pid_) continue;
    // With verbose_proctitle the rewritten title is what cmdline shows.
    const std::string title = read_file("/proc/" + pid + "/cmdline");
    const size_t start = title.find(prefix);
    const size_t end = title.find(']', start);
    if (start != std::string::npos && end != std::string::npos)
      found.push_back(title.substr(start + prefix.size(), end - start - prefix.size()));
  }
  return found;
}

std::string DovecotPeer::doveadm(std::vector<std::string> args, const std::string& stdin_data) {
  // Every command goes to this peer's instance; run_checked throws with doveadm's output on a
  // nonzero exit.
  args.insert(args.begin(), {"doveadm", "-c", conf_path_});
  return run_checked(args, stdin_data);
}

uint32_t DovecotPeer::inject(const std::string& user, const std::string& mailbox, const std::string& raw,
                             const std::string& flags) {
  // The new UID is the largest one present after the save but absent before; uids() returns sorted
  // values, which binary_search needs.
  std::vector<uint32_t> before = uids(user, mailbox);
  doveadm({"save", "-u", user, "-m", mailbox}, raw);
  std::vector<uint32_t> after = uids(user, mailbox);
  uint32_t uid = 0;
  for (uint32_t u : after)
    if (!std::binary_search(before.begin(), before.end(), u)) uid = std::max(uid, u);
  // IMAP never assigns UID 0, so 0 means no new message appeared.
  if (uid == 0) throw std::runtime_error("saved message not found in " + mailbox);
  // Flags go on in a second doveadm call once the message exists.
  if (!flags.empty()) set_flags(user, mailbox, uid, "add", flags);
  return uid;
}

// Maps a mailbox to its Maildir++ folder: INBOX is the user's root, and any other name gets a
// leading dot with the / separator turned into dots, so "Work/Old" becomes mail/<user>/.Work.Old.
std::string DovecotPeer::maildir_of(const std::string& user, const std::string& mailbox) const {
  std::string base = dir_.file("mail/" + user);
  if (mailbox == "INBOX") return base;
  std::string m = mailbox;
  std::replace(m.begin(), m.end(), '/', '.');
  return base + "/." + m;
}

void DovecotPeer::inject_bulk(const std::string& user, const std::string& mailbox,
                              const std::vector<std::string>& raws) {
  doveadm({"mailbox", "status", "-u", user, "messages", mailbox});  // creates the maildir
  std::string cur = maildir_of(user, mailbox) + "/cur/";
  long t0 = 1600000000;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    // The index i keeps names in one batch apart; S= carries the byte size and ":2," an empty flag
    // set, so message 2 of 300 bytes ends in .M2P1.astel,S=300:2,.
    std::string name = cur + std::to_string(t0 + static_cast<long>(i)) + ".M" + std::to_string(i) + "P1.astel,S=" +
                       std::to_string(raws[i].size()) + ":2,";
    write_file(name, raws[i]);
    // Files written by the test process are handed to the mail owner so the mail processes can
    // read and rename them.
    if (::chown(name.c_str(), kMailUid, kMailGid) != 0) throw std::runtime_error("chown failed: " + name);
  }
  // Has Dovecot rebuild the mailbox from its folder so the new files get UIDs.
  doveadm({"force-resync", "-u", user, mailbox});
}

void DovecotPeer::set_flags(const std::string& user, const std::string& mailbox, uint32_t uid,
                            const std::string& op, const std::string& flags) {
  doveadm({"flags", op, "-u", user, flags, "mailbox", mailbox, "uid", std::to_string(uid)});
}

void DovecotPeer::expunge(const std::string& user, const std::string& mailbox, uint32_t uid) {
  doveadm({"expunge", "-u", user, "mailbox", mailbox, "uid", std::to_string(uid)});
}

void DovecotPeer::create_mailbox(const std::string& user, const std::string& mailbox) {
  doveadm({"mailbox", "create", "-u", user, mailbox});
}

void DovecotPeer::delete_mailbox(const std::string& user, const std::string& mailbox) {
  doveadm({"mailbox", "delete", "-u", user, mailbox});
}

void DovecotPeer::set_uidvalidity(const std::string& user, const std::string& mailbox, uint32_t uidvalidity) {
  doveadm({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(uidvalidity), mailbox});
}

std::vector<uint32_t> DovecotPeer::uids(const std::string& user, const std::string& mailbox) {
  // Each "uid=N" line adds one value and other lines are skipped; an empty mailbox gives an empty
  // vector, and the sort serves inject()'s binary_search.
  std::string out = doveadm({"-f", "flow", "fetch", "-u", user, "uid", "mailbox", mailbox, "all"});
  std::vector<uint32_t> res;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find("uid=");
    if (p != std::string::npos) res.push_back(static_cast<uint32_t>(std::stoul(line.substr(p + 4))));
  }
  std::sort(res.begin(), res.end());
  return res;
}

std::string DovecotPeer::flags(const std::string& user, const std::string& mailbox, uint32_t uid) {
  std::string out =
      doveadm({"-f", "flow", "fetch", "-u", user, "flags", "mailbox", mailbox, "uid", std::to_string(uid)});
  // Everything after the first "flags=" is kept with trailing newlines and spaces trimmed; no such
  // text gives an empty string.
  auto p = out.find("flags=");
  if (p == std::string::npos) return {};
  std::string f = out.substr(p + 6);
  while (!f.empty() && (f.back() == '\n' || f.back() == ' ')) f.pop_back();
  return f;
}

uint32_t DovecotPeer::uidvalidity(const std::string& user, const std::string& mailbox) {
  std::string out = doveadm({"-f", "flow", "mailbox", "status", "-u", user, "uidvalidity", mailbox});
  auto p = out.find("uidvalidity=");
  if (p == std::string::npos) throw std::runtime_error("no uidvalidity in: " + out);
  // 12 is the length of "uidvalidity="; stoul stops at the first non-digit.
  return static_cast<uint32_t>(std::stoul(out.substr(p + 12)));
}

std::vector<std::string> DovecotPeer::mailboxes(const std::string& user) {
  std::string out = doveadm({"mailbox", "list", "-u", user});
  std::vector<std::string> res;
  std::istringstream in(out);
  std::string line;
  // One mailbox name per nonempty output line.
  while (std::getline(in, line))
    if (!line.empty()) res.push_back(line);
  return res;
}

}  // namespace astel::test
