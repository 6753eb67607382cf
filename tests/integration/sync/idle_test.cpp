// IDLE watchers against a real Dovecot (new mail, a kick, a wrong password, stop and start) and a
// scripted server for what Dovecot will not do (IDLE answered BAD, connections that drop, the
// keep-alive that would keep one IDLE open for ever), with the watcher's clock in the test's hands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/accounts.h"
#include "core/signin/credentials.h"
#include "core/sync/idle.h"
#include "core/signin/oauth.h"
#include "peers/dovecot_peer.h"
#include "peers/peer_util.h"
#include "peers/scripted_server.h"
#include "peers/test_ca.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "core/net/tls_settings.h"
#include "storage/settings.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"
#include "unit/util/log_capture.h"

namespace astel::test {
namespace {

using namespace std::chrono_literals;

DovecotPeer& dovecot() {
  static DovecotPeer* peer = [] {
    DovecotOptions o;
    o.extra_config = "imap_idle_notify_interval = 1 secs\n";
    return new DovecotPeer(o);
  }();
  return *peer;
}

std::string mail(int n) {
  return "From: s@example.test\r\nTo: me@example.test\r\nSubject: idle " + std::to_string(n) +
         "\r\nMessage-ID: <idle" + std::to_string(n) + "@example.test>\r\n\r\nbody\r\n";
}

// Real time, but the test sees when a watcher enters an IDLE wait (each wait asks for the time)
// and may move the time on; a sleep is recorded and lasts a millisecond.
class TestClock final : public IdleClock {
 public:
  explicit TestClock(bool real_sleep) : real_sleep_(real_sleep) {}
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard l(mu_);
    ++reads_;
    return std::chrono::steady_clock::now() + offset_;
  }
  void sleep(std::chrono::milliseconds d) override {
    {
      std::unique_lock l(mu_);
      sleeps_.push_back(d);
      released_.wait_for(l, 15s, [&] { return !held_; });
    }
    std::this_thread::sleep_for(real_sleep_ ? d : 1ms);
  }
  // While held, a watcher that sleeps between attempts stays away (at most 15 s a slice).
  void hold_sleeps(bool held) {
    {
      std::lock_guard l(mu_);
      held_ = held;
    }
    released_.notify_all();
  }
  int reads() {
    std::lock_guard l(mu_);
    return reads_;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard l(mu_);
    offset_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  bool real_sleep_;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  int reads_ = 0;
  std::chrono::steady_clock::duration offset_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

class Idle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = init_database(dir.path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }
  void TearDown() override {
    if (account_id) stop_idle_worker(account_id);
    EXPECT_TRUE(eventually([] { return running_idle_watchers() == 0; })) << "a watcher did not end";
    configure_idle_watchers({});
  }

  void configure(net::TlsSettings tls) {
    configure_idle_watchers(IdleServices{db.get(), &secrets, nullptr, &shell, std::move(tls), &clock, {}});
  }
  // A Dovecot account (not started); `password` is what the program stores.
  void dovecot_account(const std::string& password = "pw") {
    static int n = 0;
    user = "idle" + std::to_string(getpid()) + "-" + std::to_string(++n) + "@example.test";
    dovecot().add_user(user, "pw");
    add_account(user, dovecot().port(), password);
    configure(dovecot().tls_settings());
  }
  void add_account(const std::string& email, uint16_t port, const std::string& password) {
    AddPasswordAccountParams p{email, std::nullopt, "other", "127.0.0.1", port, "127.0.0.1", 465, password};
    auto acc = accounts_add_password(*db, secrets, p);  // starts nothing: watchers are not configured yet
    ASSERT_TRUE(acc) << app_error_display(acc.error());
    account_id = acc->id;
  }
  // Waits until the watcher has entered IDLE `times` times in all.
  void wait_idling(int times = 1) {
    ASSERT_TRUE(eventually([&] { return clock.reads() >= times; })) << "no IDLE wait";
  }
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, payload] : shell.events())
      if (n == name) out.push_back(payload);
    return out;
  }
  std::string state_event(const std::string& state) {
    return R"({"accountId":)" + std::to_string(account_id) + R"(,"state":")" + state + R"("})";
  }
  // The watcher's connection states so far: each failure "offline", each return after one
  // "online", once; never "online" unless an "offline" came before it.
  void expect_online_only_after_offline(const std::vector<std::string>& states) {
    for (size_t i = 0; i < states.size(); ++i) {
      if (states[i] == state_event("online")) {
        EXPECT_TRUE(i > 0 && states[i - 1] == state_event("offline")) << "state " << i;
      } else {
        EXPECT_EQ(states[i], state_event("offline")) << "state " << i;
      }
    }
  }

  TempDir dir{"astel-idle"};
  std::unique_ptr<Database> db;
  MemorySecretStore secrets;
  testing::FakeShell shell;
  TestClock clock{true};
  std::string user;
  int64_t account_id = 0;
};

TEST_F(Idle, NewMailNotifiesWithTheCountAndAsksForASync) {
  dovecot_account();
  start_idle_worker(account_id);
  wait_idling();
  dovecot().inject(user, "INBOX", mail(1));
  ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
  EXPECT_EQ(events("mail:sync")[0], std::to_string(account_id));
  EXPECT_EQ(shell.recorded()["notifications"].dump(), R"([{"title":"Astel","body":"Новое письмо"}])");

  // Three at once, while the watcher waits: one notification for all of them (or, should the
  // server report them apart, the bodies add up to three).
  wait_idling(3);
  shell.clear();
  dovecot().inject_bulk(user, "INBOX", {mail(2), mail(3), mail(4)});
  ASSERT_TRUE(eventually([&] {
    int total = 0;
    const auto notes = shell.recorded()["notifications"];
    for (const auto& n : notes) {
      std::string body = n["body"];
      total += body == "Новое письмо" ? 1 : std::stoi(body.substr(body.rfind(' ') + 1));
    }
    return total == 3;
  }));
  EXPECT_EQ(events("mail:sync").size(), shell.recorded()["notifications"].size());
  // Keep-alives every second (the server's setting) ended no wait with a notification of their own.
  EXPECT_EQ(events("account:connection_state").size(), 0u);
}

TEST_F(Idle, NotificationsSwitchedOffStillAskForASync) {
  dovecot_account();
  ASSERT_TRUE(store_settings_json(*db, R"({"notificationsEnabled":false})"));
  start_idle_worker(account_id);
  wait_idling();
  dovecot().inject(user, "INBOX", mail(1));
  ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
  EXPECT_TRUE(shell.recorded()["notifications"].empty());
}

TEST_F(Idle, AKickIsOfflineThenOnlineOnceTheWatcherIsBack) {
  dovecot_account();
  start_idle_worker(account_id);
  wait_idling();
  const int before = clock.reads();
  clock.hold_sleeps(true);
  dovecot().doveadm({"kick", user});
  ASSERT_TRUE(eventually([&] { return events("account:connection_state").size() == 1; }));
  EXPECT_EQ(events("account:connection_state")[0], state_event("offline"));
  // Away between attempts: nothing is back yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events("account:connection_state").size(), 1u);
  clock.hold_sleeps(false);
  // Back in IDLE after the first delay, "online" once, and new mail is seen again.
  wait_idling(before + 1);
  EXPECT_EQ(clock.sleeps().size(), 4u);  // 2 s in slices of 500 ms
  EXPECT_EQ(events("account:connection_state"), (std::vector<std::string>{state_event("offline"), state_event("online")}));
  // Two more IDLE rounds, each ended by new mail, say nothing of the connection.
  for (int i = 1; i <= 2; ++i) {
    dovecot().inject(user, "INBOX", mail(i));
    ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == size_t(i); }));
  }
  EXPECT_EQ(events("account:connection_state").size(), 2u);
}

// A new UIDVALIDITY: the cached INBOX must be synchronised afresh, and the UIDs give no count to
// announce. Dovecot notices it at its next look at the mailbox (here: new mail) and drops the
// watcher's session; the watcher's look after reconnecting tells it.
TEST_F(Idle, ANewUidValidityAsksForASyncWithoutANotification) {
  dovecot_account();
  start_idle_worker(account_id);
  wait_idling();
  dovecot().set_uidvalidity(user, "INBOX", dovecot().uidvalidity(user, "INBOX") + 1000);
  dovecot().inject(user, "INBOX", mail(1));
  ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
  EXPECT_EQ(events("mail:sync")[0], std::to_string(account_id));
  EXPECT_TRUE(shell.recorded()["notifications"].empty());
  expect_online_only_after_offline(events("account:connection_state"));
}

TEST_F(Idle, MailDeliveredWhileTheWatcherIsAwayIsAnnouncedOnItsReturn) {
  dovecot_account();
  start_idle_worker(account_id);
  wait_idling();
  clock.hold_sleeps(true);
  dovecot().doveadm({"kick", user});
  ASSERT_TRUE(eventually([&] { return events("account:connection_state").size() == 1; }));
  dovecot().inject_bulk(user, "INBOX", {mail(1), mail(2)});
  clock.hold_sleeps(false);
  ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
  EXPECT_EQ(shell.recorded()["notifications"].dump(), R"([{"title":"Astel","body":"Новых писем: 2"}])");
}

TEST_F(Idle, AWrongPasswordIsReauthAndEndsTheWatcher) {
  dovecot_account("wrong");
  auto logs = testing::capture_logs("debug");
  start_idle_worker(account_id);
  ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
  EXPECT_EQ(events("account:connection_state"), std::vector<std::string>{state_event("reauth")});
  bool warned = false, ended = false;
  for (const auto& l : logs->lines()) {
    if (l.module != "astel_lib::core::idle") continue;
    warned |= l.level == spdlog::level::warn &&
              l.message == "IDLE " + user +
                               ": требуется повторный вход (IMAP: No Response: Authentication failed.). Воркер остановлен до "
                               "обновления учётных данных.";
    ended |= l.level == spdlog::level::debug && l.message == "IDLE " + user + ": воркер завершён";
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(ended);

  // The ended watcher gave its entry up: new credentials start a fresh one.
  ASSERT_TRUE(write_secret(secrets, password_credential_name(user), "pw"));
  start_idle_worker(account_id);
  wait_idling();
  EXPECT_EQ(running_idle_watchers(), 1);
}

TEST_F(Idle, StopThenStartLeavesExactlyOneWatcher) {
  dovecot_account();
  auto logs = testing::capture_logs("debug");
  start_idle_worker(account_id);
  start_idle_worker(account_id);  // a live one runs: nothing starts
  wait_idling();
  EXPECT_EQ(running_idle_watchers(), 1);
  const int before = clock.reads();
  stop_idle_worker(account_id);
  start_idle_worker(account_id);
  wait_idling(before + 1);
  // The stopped watcher ends at once, not after its IDLE wait, and leaves the new entry in place.
  ASSERT_TRUE(eventually([] { return running_idle_watchers() == 1; }, 3s));
  start_idle_worker(account_id);
  EXPECT_EQ(running_idle_watchers(), 1);
  dovecot().inject(user, "INBOX", mail(1));
  ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events("mail:sync").size(), 1u);
  int stops = 0;
  for (const auto& l : logs->lines())
    stops += l.message == "IDLE: аккаунту " + std::to_string(account_id) + " отправлен сигнал остановки";
  EXPECT_EQ(stops, 1);
}

TEST_F(Idle, AnOAuthAccountSignsInWithItsAccessToken) {
  static int n = 0;
  user = "oauth" + std::to_string(getpid()) + "-" + std::to_string(++n) + "@example.test";
  dovecot().add_user(user, "bearer-1");  // Dovecot takes the password as the XOAUTH2 token
  Account a;
  a.email = user;
  a.provider = "gmail";
  a.imap_host = "127.0.0.1";
  a.imap_port = dovecot().port();
  a.auth_type = "oauth2";
  a.created_at = 1;
  auto id = insert_account(*db, a);
  ASSERT_TRUE(id);
  account_id = *id;
  ASSERT_TRUE(save_tokens(secrets, oauth_credential_name(user), StoredTokens{"bearer-1", "refresh-1", 4102444800}));
  OAuthSetup oauth;  // a token far from expiry needs no provider
  configure_idle_watchers(IdleServices{db.get(), &secrets, &oauth, &shell, dovecot().tls_settings(), &clock, {}});
  start_idle_worker(account_id);
  wait_idling();
  dovecot().inject(user, "INBOX", mail(1));
  ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
  stop_idle_worker(account_id);
  ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
}

TEST_F(Idle, AMissingAccountStartsNothing) {
  configure(dovecot().tls_settings());
  auto logs = testing::capture_logs("info");
  start_idle_worker(999);
  EXPECT_EQ(running_idle_watchers(), 0);
  ASSERT_EQ(logs->lines().size(), 1u);
  EXPECT_EQ(logs->lines()[0].message, "IDLE: аккаунт 999 не найден");
}

// Scripted servers: each connection is greeted, logged in and selected; what follows is the case's.
std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// What a scripted server tells of its INBOX at one moment.
struct ScriptedInbox {
  std::optional<uint32_t> uidnext = 10;  // none: SELECT leaves it out (as Courier does)
  std::optional<uint32_t> status_uidnext;  // STATUS's answer; none: STATUS is refused
  uint32_t exists = 3;
  uint32_t uidvalidity = 5;
};

// The tag and the command word of a line the client sent.
std::pair<std::string, std::string> tag_and_verb(const std::string& line) {
  std::istringstream in(line);
  std::string tag, verb;
  in >> tag >> verb;
  return {tag, verb};
}

std::string select_answer(const ScriptedInbox& inbox, const std::string& tag) {
  std::string answer = "* " + std::to_string(inbox.exists) + " EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY " +
                       std::to_string(inbox.uidvalidity) + "] v\r\n";
  if (inbox.uidnext) answer += "* OK [UIDNEXT " + std::to_string(*inbox.uidnext) + "] n\r\n";
  return answer + tag + " OK [READ-WRITE] s\r\n";
}

// Answers everything up to and including the next IDLE line (a DONE of the IDLE before it gets
// its tagged OK); false when the client left before it.
bool serve_until_idle(ScriptedConn& c, const ScriptedInbox& inbox, std::string& idle_tag) {
  if (idle_tag.empty()) c.send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n");
  while (auto line = c.read_line()) {
    if (*line == "DONE\r\n") {
      c.send(idle_tag + " OK idle done\r\n");
      continue;
    }
    const auto [tag, cmd] = tag_and_verb(*line);
    if (cmd == "SELECT") {
      c.send(select_answer(inbox, tag));
    } else if (cmd == "CAPABILITY") {
      c.send("* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK\r\n");
    } else if (cmd == "STATUS") {
      if (inbox.status_uidnext)
        c.send("* STATUS INBOX (UIDNEXT " + std::to_string(*inbox.status_uidnext) + ")\r\n" + tag + " OK s\r\n");
      else
        c.send(tag + " BAD unknown command\r\n");
    } else if (cmd == "IDLE") {
      idle_tag = tag;
      return true;
    } else {
      c.send(tag + " OK done\r\n");
    }
  }
  return false;
}

// Serves the connection to its end once the script is through: the watcher's last IDLE and LOGOUT.
void serve_to_the_end(ScriptedConn& c, const ScriptedInbox& inbox, std::string& idle_tag) {
  while (serve_until_idle(c, inbox, idle_tag)) c.send("+ idling\r\n");
}

class ScriptedIdle : public Idle {
 protected:
  void SetUp() override {
    Idle::SetUp();
    clock_fake = std::make_unique<TestClock>(false);
  }
  void start_with(ScriptedServer& srv, const std::string& email = "s@example.test") {
    add_account(email, srv.port(), "pw");
    configure_idle_watchers(IdleServices{db.get(), &secrets, nullptr, &shell, net::tls_settings_from_pem(ca.ca_pem()),
                                         clock_fake.get(), limits});
    start_idle_worker(account_id);
  }
  // The delays the watcher announced in its retry lines, in seconds.
  static std::vector<int> announced_delays(const std::vector<testing::CapturedLine>& lines) {
    std::vector<int> out;
    const std::string mark = "переподключение через ";
    for (const auto& l : lines) {
      auto at = l.message.find(mark);
      if (l.level == spdlog::level::warn && at != std::string::npos)
        out.push_back(std::stoi(l.message.substr(at + mark.size())));
    }
    return out;
  }

  TestCa ca;
  std::unique_ptr<TestClock> clock_fake;
  IdleLimits limits;
};

TEST_F(ScriptedIdle, FailedConnectionsBackOffToAMinuteAndASuccessStartsAgainAtTwoSeconds) {
  std::atomic<int> n{0};
  ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
    // Eight connections that drop after the greeting, then ones that reach IDLE and drop in it.
    if (++n <= 8) {
      c.send("* OK ready\r\n");
      return c.close();
    }
    std::string tag;
    if (serve_until_idle(c, {}, tag)) c.close();
  });
  auto logs = testing::capture_logs("info");
  start_with(srv);
  ASSERT_TRUE(eventually([&] { return n.load() >= 11; }));
  stop_idle_worker(account_id);
  ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
  auto delays = announced_delays(logs->lines());
  ASSERT_GE(delays.size(), 10u);
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 10), (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60, 2, 2}));
  // Slept in slices of at most 500 ms; every delay but the one the stop cut short was slept whole.
  std::chrono::milliseconds slept{0}, announced{0};
  for (auto d : clock_fake->sleeps()) {
    EXPECT_LE(d, 500ms);
    slept += d;
  }
  for (int d : delays) announced += std::chrono::seconds(d);
  EXPECT_LE(slept, announced);
  EXPECT_GE(slept, announced - std::chrono::seconds(delays.back()));
  // Eight failures in a row, then each connection that reached IDLE was "online" before it dropped.
  const auto states = events("account:connection_state");
  ASSERT_GE(states.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 8),
            std::vector<std::string>(8, state_event("offline")));
  EXPECT_EQ(states[8], state_event("online"));
  expect_online_only_after_offline(states);
}

TEST_F(ScriptedIdle, IdleAnsweredBadIsARetryNotAReauth) {
  std::atomic<int> n{0};
  ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
    ++n;
    std::string tag;
    if (serve_until_idle(c, {}, tag)) c.send(tag + " BAD Unknown command IDLE\r\n");
    while (c.read_line()) {
    }
  });
  auto logs = testing::capture_logs("info");
  start_with(srv);
  ASSERT_TRUE(eventually([&] { return n.load() >= 3; }));
  stop_idle_worker(account_id);
  ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
  bool warned = false;
  for (const auto& l : logs->lines())
    warned |= l.message == "IDLE s@example.test: IMAP: Bad Response: Unknown command IDLE — переподключение через 2с";
  EXPECT_TRUE(warned);
  // Each connection logged in and selected INBOX before IDLE failed: back, then offline again.
  auto states = events("account:connection_state");
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0], state_event("offline"));
  EXPECT_EQ(states[1], state_event("online"));
  expect_online_only_after_offline(states);
}

// A server without IDLE (also one that refuses CAPABILITY) is never sent it: the watcher keeps its
// one connection, asks NOOP after each pause of kIdlePollInterval, and the news a NOOP brings is
// looked at and announced as in IDLE. The account never flips offline.
TEST_F(ScriptedIdle, AServerWithoutIdleIsPolledWithNoopOnOneConnection) {
  struct Case {
    const char* name;
    const char* capability;  // the answer to CAPABILITY, before its tagged completion; none: BAD
    const char* news;        // the untagged part of the NOOP answer that tells of the new mail
  } cases[] = {
      {"listed without IDLE", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n", "* 4 EXISTS\r\n* 1 RECENT\r\n"},
      {"CAPABILITY refused", nullptr, "* 4 EXISTS\r\n"},
      {"an expunge and a delivery", "* CAPABILITY IMAP4rev1\r\n", "* 2 EXPUNGE\r\n* 3 EXISTS\r\n"},
  };
  constexpr int kNewsAt = 3;  // the NOOP that brings it
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> noops{0};
    ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
      c.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      ScriptedInbox inbox;
      while (auto line = c.read_line()) {
        const auto [tag, cmd] = tag_and_verb(*line);
        if (cmd == "SELECT") {
          c.send(select_answer(inbox, tag));
        } else if (cmd == "CAPABILITY") {
          c.send(k.capability ? k.capability + tag + " OK\r\n" : tag + " BAD unknown command\r\n");
        } else if (cmd == "NOOP") {
          if (++noops == kNewsAt) {
            inbox = {11, std::nullopt, 3};
            c.send(k.news + tag + " OK\r\n");
          } else {
            c.send(tag + " OK\r\n");
          }
        } else if (cmd == "IDLE") {
          c.send(tag + " BAD unknown command\r\n");
        } else {
          c.send(tag + " OK\r\n");
        }
      }
    });
    shell.clear();
    const size_t sleeps_before = clock_fake->sleeps().size();
    start_with(srv, "poll" + std::to_string(++n) + "@example.test");
    ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return noops.load() > kNewsAt; }));  // and polling goes on after it
    stop_idle_worker(account_id);
    ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));

    EXPECT_EQ(shell.recorded()["notifications"].dump(), R"([{"title":"Astel","body":"Новое письмо"}])");
    EXPECT_EQ(events("mail:sync"), std::vector<std::string>{std::to_string(account_id)});
    EXPECT_TRUE(events("account:connection_state").empty());
    EXPECT_EQ(srv.connections(), 1);
    int selects = 0;
    for (const auto& l : srv.lines()) {
      EXPECT_EQ(l.find(" IDLE"), std::string::npos) << l;
      selects += l.find(" SELECT \"INBOX\"") != std::string::npos;
    }
    EXPECT_EQ(selects, 2) << "one at the start, one after the news";
    // Each NOOP came after a whole pause, slept in slices; the stop cut the last pause short.
    std::chrono::milliseconds slept{0};
    const auto sleeps = clock_fake->sleeps();
    for (size_t i = sleeps_before; i < sleeps.size(); ++i) {
      EXPECT_LE(sleeps[i], kIdleSleepSlice);
      slept += sleeps[i];
    }
    EXPECT_GE(slept, noops.load() * std::chrono::milliseconds(kIdlePollInterval));
    EXPECT_LT(slept, (noops.load() + 1) * std::chrono::milliseconds(kIdlePollInterval));
  }
}

TEST_F(ScriptedIdle, KeepAlivesNeverEndTheWaitButItsTotalDoes) {
  std::mutex mu;
  std::condition_variable cv;
  bool moved_on = false;
  std::vector<std::string> after_idle;
  ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
    std::string tag;
    if (!serve_until_idle(c, {}, tag)) return;
    c.send("+ idling\r\n* OK Still here\r\n* ok still HERE\r\n* OK Still here\r\n");
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 20s, [&] { return moved_on; });
    }
    c.send("* OK Still here\r\n");
    auto done = c.read_line();
    if (!done) return;
    {
      std::lock_guard l(mu);
      after_idle.push_back(*done);
    }
    c.send(tag + " OK idle done\r\n");
    while (auto line = c.read_line()) {
      {
        std::lock_guard l(mu);
        after_idle.push_back(*line);
      }
      std::string t = tag_of(*line);
      if (line->find(" SELECT ") != std::string::npos) {
        c.send("* OK [UIDNEXT 10] n\r\n" + t + " OK s\r\n");
      } else if (line->find(" IDLE") != std::string::npos) {
        tag = t;
        c.send("+ idling\r\n");
      } else if (*line == "DONE\r\n") {
        c.send(tag + " OK idle done\r\n");
      } else {
        c.send(t + " OK\r\n");
      }
    }
  });
  start_with(srv);
  // The wait asks the time once to set its end and once before each line: three keep-alives read.
  ASSERT_TRUE(eventually([&] { return clock_fake->reads() >= 5; }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(after_idle.empty()) << "a keep-alive ended the wait";
  }
  clock_fake->advance(kIdleTotal);
  {
    std::lock_guard l(mu);
    moved_on = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return after_idle.size() >= 3;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(after_idle[0], "DONE\r\n");
    EXPECT_NE(after_idle[1].find("SELECT \"INBOX\""), std::string::npos) << after_idle[1];
    EXPECT_NE(after_idle[2].find(" IDLE"), std::string::npos) << after_idle[2];
  }
  // Same UIDNEXT: no notification, no event; and a stop ends the new IDLE at once.
  EXPECT_TRUE(shell.events().empty());
  stop_idle_worker(account_id);
  ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }, 3s));
}

// A server that leaves UIDNEXT out of SELECT: STATUS tells it, or else the EXISTS count does.
struct NoUidnextCase {
  const char* name;
  ScriptedInbox before, after;  // before and after "* 5 EXISTS" in IDLE
  const char* body;
};

void PrintTo(const NoUidnextCase& c, std::ostream* os) { *os << c.name; }

class ScriptedIdleNoUidnext : public ScriptedIdle, public ::testing::WithParamInterface<NoUidnextCase> {};

TEST_P(ScriptedIdleNoUidnext, NewMailIsStillAnnounced) {
  const NoUidnextCase& k = GetParam();
  ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
    std::string tag;
    if (!serve_until_idle(c, k.before, tag)) return;
    c.send("+ idling\r\n* 5 EXISTS\r\n");
    serve_to_the_end(c, k.after, tag);
  });
  start_with(srv);
  ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));
  EXPECT_EQ(shell.recorded()["notifications"][0]["body"], k.body);
  int asked = 0;
  for (const auto& l : srv.lines()) asked += l.find(" STATUS \"INBOX\" (UIDNEXT)\r\n") != std::string::npos;
  EXPECT_EQ(asked, 2) << "one STATUS after each SELECT";
  EXPECT_TRUE(events("account:connection_state").empty());
  stop_idle_worker(account_id);
  ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedIdleNoUidnext,
    ::testing::Values(NoUidnextCase{"StatusTellsIt", {std::nullopt, 10, 3}, {std::nullopt, 11, 5}, "Новое письмо"},
                      // UIDNEXT says one, whatever EXISTS says (a message went while another came).
                      NoUidnextCase{"StatusOverExists", {std::nullopt, 10, 3}, {std::nullopt, 11, 3}, "Новое письмо"},
                      NoUidnextCase{"StatusRefusedExistsTellsIt", {std::nullopt, std::nullopt, 3},
                                    {std::nullopt, std::nullopt, 5}, "Новых писем: 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Untagged news before IDLE's "+": mail that came after the SELECT. A count the SELECT already
// told is no news, and the wait goes on.
TEST_F(ScriptedIdle, NewsBeforeTheContinuationEndsTheWaitAtOnce) {
  struct Case {
    const char* before_plus;
    bool ends;
  } cases[] = {{"* 4 EXISTS\r\n", true}, {"* 1 RECENT\r\n", true}, {"* 3 EXISTS\r\n* 0 RECENT\r\n", false}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.before_plus);
    std::atomic<bool> done_seen{false};
    ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
      std::string tag;
      if (!serve_until_idle(c, {}, tag)) return;
      c.send(std::string(k.before_plus) + "+ idling\r\n");
      auto line = c.read_line();
      if (!line) return;
      done_seen = *line == "DONE\r\n";
      c.send(tag + " OK idle done\r\n");
      serve_to_the_end(c, {11, std::nullopt, 4}, tag);
    });
    shell.clear();
    start_with(srv, "s" + std::to_string(++n) + "@example.test");
    if (k.ends) {
      ASSERT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }, 5s));
      EXPECT_TRUE(done_seen);
      EXPECT_EQ(shell.recorded()["notifications"][0]["body"], "Новое письмо");
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(done_seen) << "a count already known ended the wait";
    }
    stop_idle_worker(account_id);
    ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
    EXPECT_EQ(srv.connections(), 1);
  }
}

// A connection that carries nothing during IDLE is checked with DONE once the silence limit
// (short here) has passed. A server that answers is alive and keeps its connection; one that
// stays silent is given up for a new connection, and the account shows "offline" meanwhile.
TEST_F(ScriptedIdle, ASilentConnectionIsCheckedWithDoneAndGivenUpWhenItStaysSilent) {
  limits = {300ms, 300ms};
  int n = 0;
  for (bool answers_done : {true, false}) {
    SCOPED_TRACE(answers_done ? "DONE answered" : "DONE unanswered");
    std::atomic<int> conns{0}, idles_on_first{0};
    std::atomic<bool> first_saw_done{false};
    ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
      std::string tag;
      if (++conns > 1) return serve_to_the_end(c, {}, tag);
      while (serve_until_idle(c, {}, tag)) {
        ++idles_on_first;
        c.send("+ idling\r\n");  // and then not a byte
        auto done = c.read_line();
        if (!done) return;
        first_saw_done = *done == "DONE\r\n";
        if (!answers_done) {
          while (c.read_line()) {
          }
          return;
        }
        c.send(tag + " OK idle done\r\n");
      }
    });
    shell.clear();
    start_with(srv, "quiet" + std::to_string(++n) + "@example.test");
    if (answers_done) {
      ASSERT_TRUE(eventually([&] { return idles_on_first.load() >= 2; }, 5s));
    } else {
      // Not ASSERT: the watcher must be stopped before the server, which serves it to its end.
      EXPECT_TRUE(eventually([&] { return conns.load() >= 2 && events("account:connection_state").size() >= 2; }, 5s));
    }
    stop_idle_worker(account_id);
    ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
    EXPECT_TRUE(first_saw_done);
    EXPECT_EQ(conns.load(), answers_done ? 1 : 2);
    EXPECT_EQ(events("account:connection_state"),
              answers_done ? std::vector<std::string>{}
                           : (std::vector<std::string>{state_event("offline"), state_event("online")}));
  }
}

// Mail that came while the watcher was disconnected is announced after the reconnection, as long
// as the server's UIDVALIDITY says the UIDs still mean the same; a new one asks for a sync without
// a count. Every failed attempt is "offline", the one that gets back "online".
TEST_F(ScriptedIdle, MailThatCameDuringAnOutageIsAnnouncedAfterTheReconnection) {
  struct Case {
    const char* name;
    int refused;  // connections after the drop that fail at the greeting
    uint32_t uidvalidity_after;
    const char* body;  // none: no notification, "mail:sync" alone
  } cases[] = {
      {"drop", 0, 5, "Новых писем: 2"},
      {"drop and refusals", 3, 5, "Новых писем: 2"},
      {"new UIDVALIDITY", 0, 6, nullptr},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> conns{0};
    std::atomic<bool> back_in_idle{false};
    ScriptedServer srv(ca.issue(), [&](ScriptedConn& c) {
      std::string tag;
      const int i = ++conns;
      if (i == 1) {
        if (serve_until_idle(c, {}, tag)) c.send("+ idling\r\n");
        return c.close();  // dropped in IDLE: two messages arrive while the watcher is away
      }
      if (i <= 1 + k.refused) {
        c.send("* BYE not now\r\n");
        return c.close();
      }
      ScriptedInbox later{12, std::nullopt, 5, k.uidvalidity_after};
      if (!serve_until_idle(c, later, tag)) return;
      back_in_idle = true;
      c.send("+ idling\r\n");
      serve_to_the_end(c, later, tag);
    });
    shell.clear();
    start_with(srv, "away" + std::to_string(++n) + "@example.test");
    ASSERT_TRUE(eventually([&] { return back_in_idle.load(); }));
    EXPECT_TRUE(eventually([&] { return events("mail:sync").size() == 1; }));  // the watcher stops below
    stop_idle_worker(account_id);
    ASSERT_TRUE(eventually([] { return running_idle_watchers() == 0; }));
    EXPECT_EQ(conns.load(), 2 + k.refused);
    EXPECT_EQ(events("mail:sync"), std::vector<std::string>{std::to_string(account_id)});
    const auto notes = shell.recorded()["notifications"];
    if (k.body) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0]["body"], k.body);
    } else {
      EXPECT_TRUE(notes.empty());
    }
    std::vector<std::string> states(1 + k.refused, state_event("offline"));
    states.push_back(state_event("online"));
    EXPECT_EQ(events("account:connection_state"), states);
  }
}

TEST(IdleRules, NewMailCountByUidnextElseByExistsAndAResyncOnANewUidValidity) {
  struct Case {
    InboxState before, now;
    uint32_t n;
    bool resync = false;
  } cases[] = {
      {{5, 100, 7}, {5, 103, 7}, 3},            // UIDNEXT rules, EXISTS aside (others were expunged)
      {{5, 100, 7}, {5, 100, 9}, 0},            // no new UID: a flag change or a copy in
      {{5, 100, 7}, {5, 99, 7}, 0},             // a server going backwards is no mail
      {{5, std::nullopt, 7}, {5, 101, 7}, 0},   // one side without UIDNEXT: EXISTS tells
      {{5, std::nullopt, 7}, {5, std::nullopt, 9}, 2},
      {{5, 100, 7}, {5, std::nullopt, 8}, 1},
      {{5, std::nullopt, 7}, {5, std::nullopt, 6}, 0},
      {{5, 100, 7}, {6, 103, 9}, 0, true},      // UIDVALIDITY changed: the old numbers say nothing
      {{5, 100, 7}, {6, 100, 7}, 0, true},
      {{std::nullopt, 100, 7}, {std::nullopt, 102, 7}, 2},
      {{std::nullopt, 100, 7}, {5, 100, 7}, 0},  // a server that began to tell it changed nothing known
  };
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(new_mail_count(c.before, c.now), c.n) << "row " << row;
    EXPECT_EQ(uidvalidity_changed(c.before, c.now), c.resync) << "row " << row;
    ++row;
  }
}

TEST(IdleRules, ReauthWordsDelaysBodiesAndKeepAlives) {
  for (const char* t : {"IMAP: No Response: [AUTHENTICATIONFAILED] Authentication failed.",
                        "IMAP: No Response: Invalid Credentials", "IMAP: No Response: LOGIN FAILED",
                        "IMAP: No Response: [AUTHORIZATIONFAILED] no", "invalid_grant", "Token expired",
                        "IMAP: Bad Response: XOAUTH2 refused"})
    EXPECT_TRUE(is_reauth_failure(t)) << t;
  for (const char* t : {"IMAP: Connection Lost", "IO: connection refused", "IMAP: Bad Response: Unknown command IDLE",
                        "TLS: certificate verify failed", ""})
    EXPECT_FALSE(is_reauth_failure(t)) << t;

  std::vector<int> delays;
  for (auto d = kIdleFirstDelay; delays.size() < 8; d = next_idle_delay(d)) delays.push_back(int(d.count()));
  EXPECT_EQ(delays, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));

  EXPECT_EQ(new_mail_notification_body(1), "Новое письмо");
  EXPECT_EQ(new_mail_notification_body(3), "Новых писем: 3");
  EXPECT_EQ(new_mail_notification_body(21), "Новых писем: 21");

  EXPECT_FALSE(ends_idle_wait("* OK Still here\r\n"));
  EXPECT_FALSE(ends_idle_wait("* ok STILL HERE\r\n"));
  EXPECT_TRUE(ends_idle_wait("* 4 EXISTS\r\n"));
  EXPECT_TRUE(ends_idle_wait("* OK Still here, and more\r\n"));
  EXPECT_TRUE(ends_idle_wait("* OK Still here\n"));
}

}  // namespace
}  // namespace astel::test
