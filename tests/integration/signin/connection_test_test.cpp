// accounts_test_connection against Dovecot and aiosmtpd, and against scripted servers for what real
// ones do not do: never greeting, stalling, refusing NOOP, closing after STARTTLS, a foreign certificate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "commands/account_admin.h"
#include "peers/dovecot_peer.h"
#include "peers/peer_util.h"
#include "peers/scripted_server.h"
#include "peers/smtp_peer.h"
#include "peers/test_ca.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The two timeout texts say 10 s even when quick() shortens the limits, as the scripted "greets,
// then never answers" case expects.
constexpr const char* kImapTimeout = "Превышено время ожидания IMAP-сервера (10 с)";
constexpr const char* kSmtpTimeout = "Превышено время ожидания SMTP-сервера (10 с)";
constexpr const char* kAuthFailed =
    "Ошибка аутентификации: проверьте логин и пароль (для Яндекс/Gmail — пароль приложения)";
constexpr const char* kTlsFailed = "Ошибка защищённого соединения (TLS)";
constexpr const char* kUnreachable = "Сервер недоступен: проверьте адрес, порт и подключение к сети";

test::DovecotPeer& check_dovecot() {
  // One Dovecot for the whole binary, never destroyed; RealPeers adds a user per test.
  static test::DovecotPeer* peer = new test::DovecotPeer();
  return *peer;
}

// /proc/self/task has one entry per thread of this process, so the count of entries is the thread
// count.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts descriptors whose link target begins with "socket:". A descriptor that cannot be read,
// such as one closed while the directory is being listed, sets `ec` and is skipped.
size_t socket_count() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Polls until f() is at most `target` (a closed connection or an ended thread may take a poll slice).
template <typename F>
size_t settle(F f, size_t target) {
  // Gives up after three seconds and returns the last count, so a caller comparing it to `target`
  // still fails if the count never came down.
  auto until = Clock::now() + std::chrono::seconds(3);
  size_t n = f();
  while (n > target && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
    n = f();
  }
  return n;
}

// Accepts TCP connections and never sends a byte; closes each one when its client does.
class SilentServer {
 public:
  // Port 0 lets the system pick a port, and getsockname reads the one it chose. SO_REUSEADDR lets
  // port 993 be bound again soon after an earlier run. A failed bind or listen closes the socket
  // and returns null, which the 993 test turns into a skip.
  static std::unique_ptr<SilentServer> listen_on(const std::string& address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return nullptr;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::unique_ptr<SilentServer>(new SilentServer(fd, ntohs(a.sin_port)));
  }
  // The worker sees stop_ within one 50 ms poll timeout, closes every socket it holds and returns,
  // so join does not hang.
  ~SilentServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  // thread_ is declared last, so the worker starts only after the descriptor, port and atomics are
  // initialised.
  SilentServer(int fd, uint16_t port) : listen_fd_(fd), port_(port), thread_([this] { run(); }) {}
  // fds[0] is the listening socket and the rest are accepted clients. Clients are scanned from the
  // back, so erasing one does not shift an entry not yet visited. Any event whose read returns 0
  // or an error closes that client; bytes that are read are dropped.
  void run() {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        char buf[4096];
        if (fds[i].revents && ::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<long>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          fds.push_back({c, POLLIN, 0});
        }
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }
  int listen_fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  // Atomic because the worker increments it while the test thread reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

AddPasswordAccountParams params(std::string imap_host, int32_t imap_port, std::string smtp_host, int32_t smtp_port,
                                std::string email = "user@example.test", std::string password = "pw") {
  return {std::move(email), std::nullopt, "custom", std::move(imap_host), imap_port, std::move(smtp_host),
          smtp_port, std::move(password)};
}

// A failed call is recorded as a test failure, but a default result is still returned so the
// caller's own checks can run.
ConnectionTestResult run(const net::TlsSettings& tls, const AddPasswordAccountParams& p,
                         ConnectionTestLimits limits = {}) {
  auto r = accounts_test_connection(tls, p, limits);
  EXPECT_TRUE(r) << (r ? "" : app_error_display(r.error()));
  return r ? *r : ConnectionTestResult{};
}

// 1.5 s per step and 1 s for logout, down from the defaults, so the scripted cases finish in
// seconds.
ConnectionTestLimits quick() {
  ConnectionTestLimits l;
  l.each = milliseconds(1500);
  l.logout = milliseconds(1000);
  return l;
}

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    user = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    user += "@example.test";
    check_dovecot().add_user(user, "right-пароль");
    // The two peers' CA certificates are concatenated into one anchor set, so one settings object
    // trusts both servers.
    tls = net::tls_settings_from_pem(check_dovecot().ca().ca_pem() + smtp.tls_settings().anchors_pem);
  }
  test::SmtpPeer smtp;
  net::TlsSettings tls;
  std::string user;
};

TEST_F(RealPeers, GoodSettingsPassBothChecks) {
  auto logs = testing::capture_logs("trace");
  auto r = run(tls, params(check_dovecot().host(), check_dovecot().port(), smtp.host(), smtp.port(), user,
                           "right-пароль"));
  // ordered_json keeps the key order fixed, so the whole result can be compared as one string.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"imapOk":true,"smtpOk":true,"imapError":null,"smtpError":null})");
  // The SMTP half only says hello: no login, no message.
  EXPECT_TRUE(smtp.received().empty());
  // Two checks run over the captured lines: no line may contain the password, and one info line
  // from the account manager must name the Dovecot address and the user.
  bool info = false;
  for (const auto& l : logs->lines()) {
    EXPECT_EQ(l.message.find("right-пароль"), std::string::npos) << l.message;
    info = info || (l.level == spdlog::level::info && l.module == "astel_lib::core::account_manager" &&
                    l.message == "Проверка соединения с 127.0.0.1:" + std::to_string(check_dovecot().port()) +
                                     " для " + user);
  }
  EXPECT_TRUE(info);
}

TEST_F(RealPeers, WrongPasswordFailsOnlyTheImapHalf) {
  auto r = run(tls, params(check_dovecot().host(), check_dovecot().port(), smtp.host(), smtp.port(), user, "wrong"));
  EXPECT_FALSE(r.imap_ok);
  EXPECT_EQ(r.imap_error, kAuthFailed);
  EXPECT_TRUE(r.smtp_ok);
  EXPECT_EQ(r.smtp_error, std::nullopt);
}

TEST_F(RealPeers, StartTlsOnTheSubmissionPortAndAnEmptySmtpHost) {
  test::SmtpPeerOptions o;
  o.mode = "starttls";
  test::SmtpPeer submission(o);
  ConnectionTestLimits limits;
  // Naming the starttls-mode peer's port as starttls_port is how this case reaches it with
  // STARTTLS; the scripted cases default that port to 587.
  limits.starttls_port = submission.port();
  auto tls2 = net::tls_settings_from_pem(tls.anchors_pem + submission.tls_settings().anchors_pem);
  auto r = run(tls2, params(check_dovecot().host(), check_dovecot().port(), submission.host(), submission.port(),
                            user, "right-пароль"), limits);
  EXPECT_TRUE(r.imap_ok);
  EXPECT_TRUE(r.smtp_ok) << r.smtp_error.value_or("");

  // An empty SMTP host fails only the SMTP half; the IMAP half is still checked and passes.
  r = run(tls, params(check_dovecot().host(), check_dovecot().port(), "", 465, user, "right-пароль"));
  EXPECT_TRUE(r.imap_ok);
  EXPECT_FALSE(r.smtp_ok);
  EXPECT_EQ(r.smtp_error, "Не указан SMTP-сервер");
}

// Only the low 16 bits of each port count. 65536 + p and 131072 + p both reduce to p.
TEST_F(RealPeers, PortsAreTakenAsTheirLow16Bits) {
  auto r = run(tls, params(check_dovecot().host(), 65536 + check_dovecot().port(), smtp.host(),
                           131072 + smtp.port(), user, "right-пароль"));
  EXPECT_TRUE(r.imap_ok) << r.imap_error.value_or("");
  EXPECT_TRUE(r.smtp_ok) << r.smtp_error.value_or("");
}

// 66529 − 65536 = 993. The pid picks the third octet in 1..250, so runs in parallel use different
// loopback addresses.
TEST(ConnectionTest, Port66529ReachesPort993) {
  // A loopback address of its own, so no other test's port 993 is in the way.
  std::string address = "127.93." + std::to_string(getpid() % 250 + 1) + ".9";
  auto server = SilentServer::listen_on(address, 993);
  if (!server) GTEST_SKIP() << "cannot listen on " << address << ":993";
  test::TestCa ca;
  // The silent server never starts TLS, so the IMAP half times out under the quick limits. The
  // empty SMTP host keeps the SMTP half from connecting, so exactly one connection is expected.
  auto r = run(net::tls_settings_from_pem(ca.ca_pem()), params(address, 66529, "", 465), quick());
  EXPECT_EQ(server->accepted(), 1);
  EXPECT_EQ(r.imap_error, kImapTimeout);
}

// An empty IMAP host fails the whole call, not just the IMAP half. The SMTP server is never
// contacted, and no check is logged.
TEST(ConnectionTest, EmptyImapHostConnectsToNothing) {
  test::TestCa ca;
  test::ScriptedServer smtp(ca.issue(), [](test::ScriptedConn& c) { c.send("220 hi\r\n"); });
  auto logs = testing::capture_logs("trace");
  auto r = accounts_test_connection(net::tls_settings_from_pem(ca.ca_pem()), params("", 993, "localhost", smtp.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidOp);
  EXPECT_EQ(r.error().detail, "Не указан IMAP-сервер");
  EXPECT_EQ(app_error_to_payload(r.error()), (ErrorPayload{"INVALID_OP", "Не указан IMAP-сервер"}));
  // Gives any connection that was started anyway time to arrive before the count is read.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(smtp.connections(), 0);
  for (const auto& l : logs->lines()) EXPECT_EQ(l.message.find("Проверка соединения"), std::string::npos);
}

TEST(ConnectionTest, ServerThatNeverGreetsTimesOutInTenSecondsAndLeavesNothingBehind) {
  auto silent = SilentServer::listen_on("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  test::TestCa ca;
  // The baselines are taken after the silent server is running, so its own thread and listening
  // socket are counted in them.
  const size_t threads = thread_count();
  const size_t sockets = socket_count();
  auto start = Clock::now();
  auto r = run(net::tls_settings_from_pem(ca.ca_pem()),
               params("127.0.0.1", silent->port(), "127.0.0.1", silent->port()));
  auto took = Clock::now() - start;
  EXPECT_EQ(r.imap_error, kImapTimeout);
  EXPECT_EQ(r.smtp_error, kSmtpTimeout);
  // Each half waits the default 10 s in turn, so the total lands near 20 s.
  EXPECT_GE(took, milliseconds(19'900));
  EXPECT_LE(took, milliseconds(21'500));
  // One connection per half, both to the same silent server.
  EXPECT_EQ(silent->accepted(), 2);
  EXPECT_EQ(settle(thread_count, threads), threads);
  EXPECT_EQ(settle(socket_count, sockets), sockets);
}

TEST(ConnectionTest, OutcomesOfScriptedServers) {
  test::TestCa ca;
  // A second CA whose root is not in `tls`, so certificates it issues fail verification.
  test::TestCa stranger("Unknown CA");
  auto tls = net::tls_settings_from_pem(ca.ca_pem());
  test::ScriptedServer stalls_after_greeting(ca.issue(), [](test::ScriptedConn& c) {
    c.send("* OK ready\r\n");
    while (c.read_line()) {
    }
  });
  test::ScriptedServer smtp_stalls(ca.issue(), [](test::ScriptedConn& c) {
    c.send("220 ready\r\n");
    while (c.read_line()) {
    }
  });
  test::ScriptedServer foreign_cert(stranger.issue(), [](test::ScriptedConn& c) { c.send("* OK hi\r\n"); });
  // Issued for other.example while the client connects as localhost, so the name check fails.
  test::ScriptedServer wrong_name(ca.issue({"other.example"}), [](test::ScriptedConn& c) { c.send("* OK hi\r\n"); });
  test::ScriptedServer drops_after_greeting(ca.issue(), [](test::ScriptedConn& c) {
    c.send("* OK hi\r\n");
    c.read_line();
  });
  test::ScriptedServer refuses_noop(ca.issue(), [](test::ScriptedConn& c) {
    c.send("220 hi\r\n");
    while (auto line = c.read_line()) {
      if (line->rfind("EHLO", 0) == 0) c.send("250-hello\r\n250 SIZE 1000\r\n");
      else if (line->rfind("NOOP", 0) == 0) c.send("502 not here\r\n");
      else if (line->rfind("QUIT", 0) == 0) return c.send("221 bye\r\n");
    }
  });
  // The server speaks plain text until STARTTLS and then closes instead of starting TLS. Its case
  // therefore sets starttls_port to this server's port.
  test::ScriptedServer closes_after_starttls(
      ca.issue(),
      [](test::ScriptedConn& c) {
        c.send("220 hi\r\n");
        c.read_line();
        c.send("250-hello\r\n250 STARTTLS\r\n");
        c.read_line();
        c.send("220 go ahead\r\n");
        c.close();
      },
      true);
  test::ScriptedServer plain_imap(std::nullopt, [](test::ScriptedConn& c) { c.send("* OK plain IMAP\r\n"); });
  test::ScriptedServer closes_at_once(std::nullopt, [](test::ScriptedConn& c) { c.close(); });
  // A free loopback port with no listener, so connecting to it is refused.
  const uint16_t refused = test::free_loopback_port();

  struct Case {
    const char* what;
    AddPasswordAccountParams p;
    std::optional<std::string> imap_error;
    std::string smtp_error_start;  // empty: smtp ok
    uint16_t starttls_port = 587;
  } cases[] = {
      {"greets, then never answers", params("localhost", stalls_after_greeting.port(), "localhost", smtp_stalls.port()),
       kImapTimeout, kSmtpTimeout},
      {"a certificate of an unknown authority", params("localhost", foreign_cert.port(), "localhost", foreign_cert.port()),
       kTlsFailed, "tls error: "},
      {"a certificate for another name", params("localhost", wrong_name.port(), "localhost", wrong_name.port()),
       kTlsFailed, "tls error: "},
      {"a name no certificate can have", params("bad host!", 993, "bad host!", 465), kTlsFailed,
       "tls error: неверное имя сервера: invalid dns name"},
      {"a refused port", params("127.0.0.1", refused, "127.0.0.1", refused), kUnreachable, "Connection error: "},
      {"plain IMAP on the TLS port", params("localhost", plain_imap.port(), "", 465), kTlsFailed,
       "Не указан SMTP-сервер"},
      {"closed during the handshake", params("localhost", closes_at_once.port(), "localhost", closes_at_once.port()),
       kTlsFailed, "network error: "},
      {"closed after the greeting", params("localhost", drops_after_greeting.port(), "localhost", refuses_noop.port()),
       "IMAP: Connection Lost", "Сервер не ответил на проверку соединения"},
      {"closed after STARTTLS", params("localhost", drops_after_greeting.port(), "localhost", closes_after_starttls.port()),
       "IMAP: Connection Lost", "network error: ", closes_after_starttls.port()},
  };
  for (auto& c : cases) {
    auto limits = quick();
    limits.starttls_port = c.starttls_port;
    auto start = Clock::now();
    auto r = run(tls, c.p, limits);
    // Each half gets at most one 1.5 s step before failing, plus a second of slack.
    EXPECT_LT(Clock::now() - start, milliseconds(2 * 1500 + 1000)) << c.what;
    EXPECT_EQ(r.imap_ok, !c.imap_error) << c.what;
    EXPECT_EQ(r.imap_error, c.imap_error) << c.what;
    EXPECT_EQ(r.smtp_ok, c.smtp_error_start.empty()) << c.what;
    // Starts-with check through rfind at position 0. An empty expected prefix matches the empty
    // string that value_or gives for a missing error.
    EXPECT_EQ(r.smtp_error.value_or("").rfind(c.smtp_error_start, 0), 0u) << c.what << ": " << r.smtp_error.value_or("");
  }
}

TEST(ConnectionTest, LogoutIsBounded) {
  test::TestCa ca;
  test::ScriptedServer never_logs_out(ca.issue(), [](test::ScriptedConn& c) {
    c.send("* OK hi\r\n");
    // The reply reuses the tag of the login command, which is the text before its first space; the
    // LOGOUT that follows is read and never answered.
    if (auto login = c.read_line()) c.send(login->substr(0, login->find(' ')) + " OK logged in\r\n");
    while (c.read_line()) {
    }
  });
  auto limits = quick();
  auto start = Clock::now();
  auto r = run(net::tls_settings_from_pem(ca.ca_pem()), params("localhost", never_logs_out.port(), "", 465), limits);
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.imap_ok) << r.imap_error.value_or("");
  // Since LOGOUT is never answered, the check ends only when the logout limit runs out, which
  // bounds the time from both sides.
  EXPECT_GE(took, limits.logout);
  EXPECT_LT(took, limits.logout + milliseconds(1000));
  auto lines = never_logs_out.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The client's second command is LOGOUT with tag a2.
  EXPECT_EQ(lines[1], "a2 LOGOUT\r\n");
}

}  // namespace
}  // namespace astel
