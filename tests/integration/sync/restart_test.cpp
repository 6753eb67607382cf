// The whole program killed with SIGKILL while its queue holds changes: after the restart every
// change reaches the server exactly once. The program is astel-testhost with its real set-up and
// workers, its secrets in gnome-keyring on a private bus (this binary runs itself again under
// tests/peers/secret_service.sh), its mail on a Dovecot of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/sync/sync_fixture.h"
#include "peers/dovecot_peer.h"
#include "storage/database.h"
#include "support/sql_scalar.h"

namespace astel::test {
namespace {

// The same marker is given to run_self_under_secret_service and tested by inside(), so the outer
// run and its re-run under the private keyring agree on which side they are.
constexpr const char* kMarker = "ASTEL_IN_RESTART_KEYRING";

bool inside() { return inside_secret_service(kMarker); }

// The outer run only starts this binary again, filtered to InKeyringRestart.*, and passes when
// that run exits with 0; inside the re-run it skips itself so it does not start yet another run.
TEST(QueueRestart, UnderAPrivateKeyring) {
  if (inside()) GTEST_SKIP();
  EXPECT_EQ(run_self_under_secret_service(kMarker, "InKeyringRestart.*"), 0);
}

// One astel-testhost on a data folder; the bridge spoken over plain loopback HTTP.
class Program {
 public:
  // Starts astel-testhost with its standard output on a pipe and reads its first line, a JSON
  // object with the port and key that invoke needs; it throws if the program prints nothing.
  Program(const std::string& appdata, const std::string& ca_file) {
    std::vector<std::string> env = {"APPDATA=" + appdata, "ASTEL_TEST_CA=" + ca_file};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      // Inherited APPDATA and ASTEL_TEST_CA are dropped, so the child gets only the values set
      // here.
      if (v.rfind("APPDATA=", 0) != 0 && v.rfind("ASTEL_TEST_CA=", 0) != 0) env.emplace_back(v);
    }
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not change before execve.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // In the child only: _exit(127) is reached only when execve fails, and it leaves without
    // running the test process's exit handlers.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const char* argv[] = {"astel-testhost", nullptr};
      ::execve(ASTEL_BINARY_DIR "/astel-testhost", const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::unique_ptr<FILE, int (*)(FILE*)> in(::fdopen(out[0], "r"), ::fclose);
    char line[512] = {};
    if (!std::fgets(line, sizeof line, in.get())) throw std::runtime_error("astel-testhost printed nothing");
    auto j = nlohmann::json::parse(line);
    port_ = j["port"].get<uint16_t>();
    key_ = j["key"].get<std::string>();
  }
  ~Program() { kill9(); }

  // The process is reaped and pid_ set to -1, so a second call, including the one from the
  // destructor after an explicit kill9, does nothing.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The command's value; a failure reply fails the test.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args) {
    const std::string body = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump();
    const std::string request = "POST /__astel/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Astel-Key: " + key_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // With the 30-second receive timeout, a program that stops answering ends the recv loop
    // instead of hanging the test.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n;
    // Reads until the headers are complete and the body has its Content-Length bytes, or the peer
    // closes; with headers ending at 100 and Content-Length 20, it stops once 124 bytes are in.
    // Requiring cl < head keeps a match inside the body from counting.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      answer.append(buf, static_cast<size_t>(n));
      auto head = answer.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      auto cl = answer.find("Content-Length: ");
      if (cl != std::string::npos && cl < head &&
          answer.size() >= head + 4 + std::stoul(answer.substr(cl + 16)))
        break;
    }
    ::close(fd);
    auto envelope = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_TRUE(envelope["ok"].get<bool>()) << cmd << ": " << envelope.dump();
    return envelope["value"];
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string key_;
};

TEST(InKeyringRestart, EveryQueuedChangeIsAppliedOnceAfterKill9) {
  if (!inside()) GTEST_SKIP() << "runs under secret_service.sh";
  DovecotPeer dv;
  const std::string user = "restart@example.test";
  dv.add_user(user, "pw");
  // The 120 moves plus the one flag change make 121 queued rows.
  constexpr int kMoves = 120;  // three cycles' worth
  dv.inject_bulk(user, "INBOX", mails(1, kMoves, "move"));
  const uint32_t flagged = dv.inject(user, "Drafts", mail(1, "flag"));
  TempDir appdata{"astel-restart"};

  auto program = std::make_unique<Program>(appdata.path.string(), dv.ca().ca_path());
  auto account = program->invoke("accounts_add_password",
                                 {{"params",
                                   {{"email", user}, {"provider", "other"}, {"imapHost", dv.host()}, {"imapPort", dv.port()},
                                    {"smtpHost", dv.host()}, {"smtpPort", 465}, {"password", "pw"}}}});
  const int64_t account_id = account["id"].get<int64_t>();
  program->invoke("sync_now", {{"accountId", account_id}});
  int64_t inbox = 0, archive = 0, drafts = 0;
  for (const auto& f : program->invoke("folders_list", {{"accountId", account_id}})) {
    if (f["name"] == "INBOX") inbox = f["id"].get<int64_t>();
    if (f["name"] == "Archive") archive = f["id"].get<int64_t>();
    if (f["name"] == "Drafts") drafts = f["id"].get<int64_t>();
  }
  auto ids_in = [&](int64_t folder) {
    std::vector<int64_t> ids;
    for (const auto& m : program->invoke("messages_list", {{"folderId", folder}, {"offset", 0}, {"limit", 500}}))
      ids.push_back(m["id"].get<int64_t>());
    return ids;
  };
  const auto to_move = ids_in(inbox);
  ASSERT_EQ(to_move.size(), static_cast<size_t>(kMoves));
  program->invoke("messages_set_flags", {{"ids", ids_in(drafts)}, {"flag", "flagged"}, {"value", true}});
  program->invoke("messages_move", {{"ids", to_move}, {"targetFolderId", archive}});

  // The program's own database, opened from here to watch op_queue while the program runs and
  // after it is killed.
  auto db = std::move(Database::open((appdata.path / "astel" / "astel.db").string()).value());
  const auto queued = [&] { return scalar(*db, "SELECT COUNT(*) FROM op_queue WHERE status = 'pending'"); };
  // Killed as soon as the worker has carried out part of the queue (it may have begun already).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until the pending count drops below 121, so the kill lands while part of the queue is
  // already done; the two checks below confirm it landed between 1 and 120.
  while (queued() == kMoves + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  program->kill9();
  const int64_t left = queued();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, kMoves + 1);

  // The restarted program uses the same data folder and gets another 60 seconds past the first
  // limit to empty the queue.
  program = std::make_unique<Program>(appdata.path.string(), dv.ca().ca_path());
  while (queued() > 0 && std::chrono::steady_clock::now() < until + std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Counting every row, not only pending ones, shows that no change was left failed.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM op_queue"), 0);
  program.reset();

  EXPECT_TRUE(dv.uids(user, "INBOX").empty());
  const std::string subjects = dv.doveadm({"-f", "flow", "fetch", "-u", user, "hdr.subject", "mailbox", "Archive", "all"});
  std::multiset<std::string> seen;
  // Each "move " is cut up to the next space or newline, so "move 17\n" gives "move 17"; a count
  // above 1 means a move reached the server twice.
  for (size_t at = subjects.find("move "); at != std::string::npos; at = subjects.find("move ", at + 1))
    seen.insert(subjects.substr(at, subjects.find_first_of(" \n", at + 5) - at));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMoves));
  for (int i = 1; i <= kMoves; ++i) EXPECT_EQ(seen.count("move " + std::to_string(i)), 1u) << i;
  EXPECT_EQ(dv.flags(user, "Drafts", flagged), "\\Flagged");
}

}  // namespace
}  // namespace astel::test
