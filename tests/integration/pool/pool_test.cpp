// The session pool and folder discovery against a private Dovecot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/signin/credentials.h"
#include "core/sync/folders.h"
#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "core/signin/oauth.h"
#include "peers/dovecot_peer.h"
#include "peers/scripted_server.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "support/memory_secret_store.h"

namespace astel {
namespace {

// Exercises PoolRegistry with sessions opened by account_session_opener against a private peer
// whose mailboxes carry special-use attributes. One test instead injects its own opener over a
// scripted server. Each fixture test creates a database in a temp directory, a user named after
// the test, an account row and its password secret. It also builds a registry whose clock is the
// fixture's atomic counter, so reuse windows are crossed by adding seconds. Tests watch sessions
// through weak_ptrs: a match means reuse, an expired pointer means the pool closed it. Two leases
// use up an account's permits.
test::DovecotPeer& dovecot() {
  // A peer separate from the shared one, created once and never deleted, so it lasts until exit.
  static test::DovecotPeer* peer = [] {
    test::DovecotOptions o;
    o.mailboxes = {{"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"},
                   {"Archive", "\\Archive"}, {"Everything", "\\All"}};
    return new test::DovecotPeer(o);
  }();
  return *peer;
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = init_database(dir.path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    user = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    user += "@example.test";
    dovecot().add_user(user, "pw-" + user);
    account = add_account(user, "password", "127.0.0.1", dovecot().port());
    ASSERT_TRUE(write_secret(secrets, password_credential_name(user), "pw-" + user));
    // OAuth expiry checks and pool reuse windows read the same clock.
    oauth.now = [this] { return clock.load(); };
    pools = std::make_unique<PoolRegistry>(
        account_session_opener({db.get(), &secrets, &oauth, dovecot().tls_settings()}),
        PoolOptions{[this] { return clock.load(); }});
  }

  int64_t add_account(const std::string& email, const std::string& auth, std::optional<std::string> host,
                      int32_t port) {
    Account a;
    a.email = email;
    a.provider = auth == "oauth2" ? "yandex" : "custom";
    a.auth_type = auth;
    a.imap_host = std::move(host);
    a.imap_port = port;
    auto id = insert_account(*db, a);
    // It throws because gtest's ASSERT cannot be used in a function returning a value, and
    // add_account also runs inside case lambdas.
    if (!id) throw std::runtime_error("insert_account: " + id.error().detail);
    return *id;
  }

  PooledSession lease() {
    auto r = pools->lease_session(account);
    if (!r) throw std::runtime_error(r.error().code + " " + r.error().message);
    return std::move(*r);
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  test::MemorySecretStore secrets;
  OAuthSetup oauth;
  std::atomic<int64_t> clock{1'700'000'000};
  std::unique_ptr<PoolRegistry> pools;
  std::string user;
  int64_t account = 0;
};

TEST_F(Pool, ThirdLeaseWaitsForAReturn) {
  auto first = lease();
  auto second = lease();
  EXPECT_EQ(pools->permits_available(account), 0);
  // The weak_ptr shows later whether the same session object came back, without keeping it alive.
  std::weak_ptr<imap::ImapSession> first_session = first.shared();
  std::atomic<bool> got{false};
  imap::ImapSession* third_session = nullptr;
  std::thread waiter([&] {
    auto third = lease();
    third_session = &third.session();
    got = true;
  });
  // After 300 ms with no permit free, the third lease must still be blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(got.load());
  return_session(std::move(first));
  waiter.join();
  EXPECT_TRUE(got.load());
  // The returned session was reused rather than a new one opened.
  EXPECT_EQ(third_session, first_session.lock().get());  // the returned one was reused
  // The third lease went back when the thread's lambda ended; only the second is held, so one
  // permit is free.
  EXPECT_EQ(pools->permits_available(account), 1);
}

TEST_F(Pool, PermitWaitIsBounded) {
  PoolOptions bounded;
  bounded.permit_wait = std::chrono::milliseconds(200);
  PoolRegistry short_wait(account_session_opener({db.get(), &secrets, &oauth, dovecot().tls_settings()}), bounded);
  auto first = short_wait.lease_session(account);
  auto second = short_wait.lease_session(account);
  ASSERT_TRUE(first && second);
  auto start = std::chrono::steady_clock::now();
  auto third = short_wait.lease_session(account);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(third);
  // Giving up on the permit gives the same IMAP_ERROR payload as a failed connection.
  EXPECT_EQ(third.error(), (ErrorPayload{"IMAP_ERROR", "Ошибка соединения с почтовым сервером"}));
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
  return_session(std::move(*first));
  // Four leases succeed in total, so the third, which gave up, no longer holds a permit or a place
  // in line.
  auto fourth = short_wait.lease_session(account);  // the one that gave up left the line
  EXPECT_TRUE(fourth);
}

// Sessions from a scripted server through an injected opener: a server that answers LOGIN and
// then nothing. A time-out costs the session, never the pool.
TEST(PoolTimeouts, QuietSessionsAreClosedNotPooled) {
  using namespace std::chrono_literals;
  test::TestCa ca;
  std::atomic<int> noops{0};
  // The server answers the greeting and LOGIN, then only reads, counting NOOP lines and never
  // replying.
  test::ScriptedServer srv(ca.issue(), [&](test::ScriptedConn& c) {
    c.send("* OK ready\r\n");
    if (!c.read_line()) return;
    c.send("a1 OK in\r\n");
    while (auto line = c.read_line())
      if (line->find(" NOOP") != std::string::npos) ++noops;
  });
  imap::ImapTimeouts limits;
  // Every command waits at most 300 ms for an answer.
  limits.response = 300ms;
  auto tls = net::tls_settings_from_pem(ca.ca_pem());
  std::atomic<int> opened{0};
  // The opener ignores the account id and counts each new login.
  SessionOpener opener = [&](int64_t, LeaseFailure&) -> PayloadResult<imap::ImapSessionPtr> {
    ++opened;
    auto s = imap::connect_password(tls, "127.0.0.1", srv.port(), "u@x.test", "p", limits);
    if (!s) return tl::unexpected(app_error_to_payload(imap::imap_app_error(s.error())));
    return std::move(*s);
  };
  PoolOptions options;
  // The reuse check on an idle session gets 200 ms.
  options.noop_limit = 200ms;
  PoolRegistry pools(opener, options);

  std::weak_ptr<imap::ImapSession> first;
  {
    auto lease = pools.lease_session(1);
    ASSERT_TRUE(lease);
    first = lease->shared();
  }  // back in the pool, idle
  auto start = std::chrono::steady_clock::now();
  auto second = pools.lease_session(1);  // its NOOP check runs out: closed, a new one opened
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(opened.load(), 2);
  // Exactly one NOOP reached the server: the check on the idle first session.
  EXPECT_EQ(noops.load(), 1);

  std::weak_ptr<imap::ImapSession> timed_out = second->shared();
  // SELECT gets no answer, so it runs into the 300 ms response limit.
  auto r = imap::select_folder(second->session(), "INBOX");
  ASSERT_FALSE(r);
  EXPECT_EQ(imap::imap_error_display(r.error()), "IMAP: timed out: no data for 300 ms");
  return_session(std::move(*second));  // still marked reusable by the caller, but broken
  EXPECT_TRUE(timed_out.expired());
  // The broken session was closed, yet its permit came back.
  EXPECT_EQ(pools.permits_available(1), kPoolPermits);
  auto third = pools.lease_session(1);
  ASSERT_TRUE(third);
  EXPECT_EQ(opened.load(), 3);
  EXPECT_EQ(noops.load(), 1);  // nothing idle was left to check
}

TEST_F(Pool, ReuseWindowAndNewestFirst) {
  std::weak_ptr<imap::ImapSession> a, b;
  {
    auto la = lease();
    auto lb = lease();
    a = la.shared();
    b = lb.shared();
    return_session(std::move(la));
    // la went back at t and lb at t + 10, when the scope ends.
    clock += 10;
  }  // lb returned by scope, after la
  {
    auto again = lease();
    // The most recently returned session is leased first.
    EXPECT_EQ(again.shared(), b.lock());
  }
  clock += 240;  // b returned 240 s ago, a 250 s ago
  auto reused = lease();
  // 240 seconds is still within the reuse window.
  EXPECT_EQ(reused.shared(), b.lock());
  auto fresh = lease();  // a is too old: closed, a new one opened
  EXPECT_TRUE(a.expired());
  EXPECT_NE(fresh.shared(), b.lock());
  return_session(std::move(reused));
  return_session(std::move(fresh));
  clock += 241;
  // b went back again at t + 250; 241 seconds later it is past the window that 240 seconds still
  // met.
  auto after = lease();
  EXPECT_TRUE(b.expired());
}

TEST_F(Pool, NotReusableAndFailedNoopAreClosed) {
  std::weak_ptr<imap::ImapSession> first;
  {
    auto l = lease();
    first = l.shared();
    // A lease marked not reusable is closed on return instead of pooled.
    l.reusable = false;
  }
  EXPECT_TRUE(first.expired());

  std::weak_ptr<imap::ImapSession> kicked;
  {
    auto l = lease();
    kicked = l.shared();
  }
  // The server drops every connection of this user.
  dovecot().doveadm({"kick", user});
  // The server has dropped the connection, so the one in the pool is dead.
  ASSERT_TRUE(test::eventually([&] { return dovecot().connections(user).empty(); }));
  auto l = lease();  // the NOOP fails on the kicked connection; a new one works
  EXPECT_TRUE(kicked.expired());
  EXPECT_TRUE(imap::noop_check_step(l.session()));
}

TEST_F(Pool, FailuresGiveThePermitBack) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    ErrorPayload expected;
  };
  const ErrorPayload imap_error{"IMAP_ERROR", "Ошибка соединения с почтовым сервером"};
  const Case cases[] = {
      {"wrong password", [&] { ASSERT_TRUE(write_secret(secrets, password_credential_name(user), "nope")); }, imap_error},
      {"no password",
       [&] { (void)delete_secret(secrets, password_credential_name(user)); },
       {"AUTH_ERROR", "Не удалось прочитать секрет: No matching entry found in secure storage"}},
      {"no host", [&] { account = add_account("nohost@example.test", "password", std::nullopt, 993); }, imap_error},
      {"closed port", [&] { account = add_account("closed@example.test", "password", "127.0.0.1", 1); }, imap_error},
      {"no account", [&] { account = 9999; }, {"NOT_FOUND", "Аккаунт не найден"}},
      {"oauth without tokens",
       [&] { account = add_account("o@example.test", "oauth2", "127.0.0.1", dovecot().port()); },
       {"AUTH_ERROR", "Не удалось прочитать секрет: No matching entry found in secure storage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    (void)write_secret(secrets, password_credential_name("nohost@example.test"), "x");
    (void)write_secret(secrets, password_credential_name("closed@example.test"), "x");
    for (int i = 0; i < 3; ++i) {  // more attempts than permits: a leaked permit would hang here
      auto r = pools->lease_session(account);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
    }
    // Failed leases never keep a permit.
    EXPECT_EQ(pools->permits_available(account), kPoolPermits);
  }
}

TEST_F(Pool, OAuthAccountLogsInWithXoauth2) {
  // The peer accepts the password as bearer token.
  std::string email = "oauth-" + user;
  dovecot().add_user(email, "token-1");
  account = add_account(email, "oauth2", "127.0.0.1", dovecot().port());
  // The stored token expires an hour past the registry clock, so it is used as it is, without a
  // refresh.
  ASSERT_TRUE(save_tokens(secrets, oauth_credential_name(email), {"token-1", "r", clock.load() + 3600}));
  auto l = lease();
  EXPECT_TRUE(imap::noop_check_step(l.session()));
}

TEST_F(Pool, RemovedPoolClosesIdleSessionsAndStartsAgain) {
  std::weak_ptr<imap::ImapSession> old;
  {
    auto l = lease();
    old = l.shared();
  }
  auto held = lease();  // reuses the idle one
  EXPECT_EQ(held.shared(), old.lock());
  // The pool is dropped; the next lease builds a new one with all permits free.
  pools->remove_account_pool(account);
  EXPECT_EQ(pools->permits_available(account), kPoolPermits);  // a new pool on the next lease
  auto a = lease();
  auto b = lease();
  EXPECT_NE(a.shared(), old.lock());
  return_session(std::move(held));  // lands in the orphaned pool, which is gone with its last reference
  EXPECT_TRUE(old.expired());
}

TEST_F(Pool, FolderDiscoveryMirrorsTheServerList) {
  dovecot().create_mailbox(user, "Отправленные");
  dovecot().create_mailbox(user, "Projects");
  auto l = lease();
  // The lease is passed directly to list_folders_step.
  auto listed = list_folders_step(l);
  ASSERT_TRUE(listed) << imap::imap_error_display(listed.error());
  std::map<std::string, std::optional<std::string>> roles;
  for (const auto& f : *listed) roles[f.name] = f.role;
  EXPECT_EQ(roles["INBOX"], "inbox");
  EXPECT_EQ(roles["Sent"], "sent");
  EXPECT_EQ(roles["Drafts"], "drafts");
  EXPECT_EQ(roles["Trash"], "trash");
  // The \Junk attribute maps to the role "spam", and \All maps to "all".
  EXPECT_EQ(roles["Junk"], "spam");
  EXPECT_EQ(roles["Archive"], "archive");
  EXPECT_EQ(roles["Everything"], "all");
  // A folder with no special-use attribute and no known name gets no role.
  EXPECT_EQ(roles["Projects"], std::nullopt);
  // Sent in modified UTF-7 and kept that way; its stem is found in the decoded name.
  ASSERT_EQ(roles.count("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"), 1u);
  EXPECT_EQ(roles["&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"], "sent");

  // refresh_folders stores the listed folders for the account and returns the stored rows.
  auto stored = refresh_folders(*db, account, *listed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), listed->size());  // seeded rows the server lacks are gone
  dovecot().delete_mailbox(user, "Projects");
  auto again = list_folders_step(l);
  ASSERT_TRUE(again);
  stored = refresh_folders(*db, account, *again);
  ASSERT_TRUE(stored);
  // After the server deletes Projects, a second refresh drops its row as well.
  for (const auto& f : *stored) EXPECT_NE(f.name, "Projects");
  EXPECT_EQ(stored->size(), listed->size() - 1);
}

}  // namespace
}  // namespace astel
