// Listing, editing and removing accounts. The removal runs against Dovecot, aiosmtpd and a real Secret
// Service (the parent test re-runs this binary under tests/peers/secret_service.sh); the fault paths
// use a secret store in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "commands/account_admin.h"
#include "commands/accounts.h"
#include "commands/compose.h"
#include "core/accounts/account_removal.h"
#include "core/signin/credentials.h"
#include "core/imap/imap_error.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "core/sending/outbox.h"
#include "core/signin/secret_store_libsecret.h"
#include "peers/dovecot_peer.h"
#include "peers/peer_util.h"
#include "peers/smtp_peer.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/queue.h"
#include "support/memory_secret_store.h"
#include "support/sql_scalar.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

// The outer run and the re-run inside the keyring session both ask test::inside_secret_service
// about ASTEL_IN_KEYRING, the same name the outer run hands to run_self_under_secret_service.
bool in_keyring() { return test::inside_secret_service("ASTEL_IN_KEYRING"); }

test::DovecotPeer& removal_dovecot() {
  // One Dovecot peer is made on first use and shared by every test in the binary, each adding its
  // own user. It is allocated with new and never deleted, so no destructor runs for it at exit.
  static test::DovecotPeer* peer = new test::DovecotPeer();
  return *peer;
}

// Counts a line only when both the level and the whole message match exactly. A message that
// merely contains the text does not count.
bool logged(const std::vector<testing::CapturedLine>& lines, spdlog::level::level_enum level, const std::string& text) {
  for (const auto& l : lines) {
    if (l.level == level && l.message == text) return true;
  }
  return false;
}

// The account's cached mail, its search rows, a queued outgoing message and a queued operation.
void fill_account(Database& db, int64_t account_id, const std::string& token) {
  // Leaves one row in each place a removal must clear: messages and its full-text index, the
  // outbox and op_queue. ASSERT_TRUE here returns only from this helper, not from the calling
  // test.
  int64_t folder = upsert_folder(db, account_id, "INBOX", std::string("inbox")).value();
  HeaderRecord r;
  r.uid = 1;
  // The token goes into the subject so a MATCH query finds exactly this message and no other.
  r.subject = "Отчёт " + token;
  r.from_addr = "boss@corp.example";
  r.to = "someone@example.test";
  r.date = 1700000000;
  ASSERT_TRUE(store_header(db, folder, r));
  DraftIn d;
  d.account_id = account_id;
  d.from_email = "me@example.test";
  d.to = {"rcpt@example.test"};
  d.subject = "queued";
  // Queues the draft for sending. After a removal, the outbox must be empty and an outbox pass
  // must deliver nothing.
  ASSERT_TRUE(compose_send(db, d, 0, std::nullopt));
  ASSERT_TRUE(enqueue_op(db, QueuedOp{account_id, 1, "INBOX", "flag", "\\Seen", true, std::nullopt, 1}));
}

TEST(SecretService, AccountRemovalWithGnomeKeyring) {
  // The re-run process skips this so it does not start itself again. The outer run passes only if
  // the child, filtered to KeyringRemoval.*, exits with 0.
  if (in_keyring()) GTEST_SKIP();
  EXPECT_EQ(test::run_self_under_secret_service("ASTEL_IN_KEYRING", "KeyringRemoval.*"), 0);
}

class KeyringRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the keyring session every KeyringRemoval test skips, so they only count when the
    // outer run starts them.
    if (!in_keyring()) GTEST_SKIP() << "runs under secret_service.sh";
    auto opened = init_database(dir.path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    user = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    user += "@example.test";
    removal_dovecot().add_user(user, "imap-pass");
    test::SmtpPeerOptions so;
    so.user = user;
    so.secret = "imap-pass";
    // The SMTP peer accepts this user and password; its received() list later shows whether
    // anything was delivered.
    smtp = std::make_unique<test::SmtpPeer>(so);
    // Sessions are opened through account_session_opener from the database and the keyring store.
    // The pools member is declared last, so it is destroyed before the store and the database it
    // points to.
    pools = std::make_unique<PoolRegistry>(
        account_session_opener({db.get(), &store, nullptr, removal_dovecot().tls_settings()}));
  }

  // The fields are given in the order AddPasswordAccountParams declares them: the IMAP host and
  // port of Dovecot, the SMTP host and port of the peer, and the shared password.
  AddPasswordAccountParams params() {
    return {user,        std::nullopt,         "custom",      removal_dovecot().host(), removal_dovecot().port(),
            smtp->host(), smtp->port(), "imap-pass"};
  }
  int64_t add() {
    // Writes the account row and the password under password_credential_name(user); the re-add
    // test reads that entry back as "imap-pass".
    auto a = accounts_add_password(*db, store, params());
    EXPECT_TRUE(a) << (a ? "" : app_error_display(a.error()));
    // On failure the non-fatal expectation is recorded and 0 is returned, so the caller goes on
    // with id 0.
    return a ? a->id : 0;
  }
  // Leases a session and gives it back, so the pool holds it idle.
  std::weak_ptr<imap::ImapSession> pooled_session(int64_t id) {
    // The lease ends with this function, so the session goes back to the pool idle. The weak_ptr
    // does not keep it alive, so expired() later tells whether the pool let go of it. A failed
    // lease yields an empty, already expired weak_ptr.
    auto lease = pools->lease_session(id);
    EXPECT_TRUE(lease) << (lease ? "" : lease.error().message);
    return lease ? std::weak_ptr<imap::ImapSession>(lease->shared()) : std::weak_ptr<imap::ImapSession>();
  }

  test::TempDir dir{"astel-removal"};
  std::unique_ptr<Database> db;
  LibsecretStore store;
  std::unique_ptr<test::SmtpPeer> smtp;
  std::unique_ptr<PoolRegistry> pools;
  std::string user;
};

TEST_F(KeyringRemoval, RemovedAccountLeavesNoSecretRowSearchHitOrQueuedMail) {
  int64_t id = add();
  // An OAuth entry is written as well, though the account uses a password, so the removal must
  // clear both credential names.
  ASSERT_TRUE(write_secret(store, oauth_credential_name(user), R"({"access":"a","refresh":"r","expiresAt":1})"));
  fill_account(*db, id, "уникальноеслово");
  // Precondition: exactly one full-text hit before the removal.
  ASSERT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'уникальноеслово'"), 1);
  auto idle = pooled_session(id);
  ASSERT_FALSE(idle.expired());

  // Capturing from info up records the removal's success line, and any warning in it fails the
  // loop below.
  auto logs = testing::capture_logs("info");
  auto removed = accounts_remove(*db, store, pools.get(), id);
  ASSERT_TRUE(removed) << removed.error().message;

  for (const auto& name : {password_credential_name(user), oauth_credential_name(user)}) {
    auto r = read_secret(store, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().detail, "Не удалось прочитать секрет: No matching entry found in secure storage");
  }
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 0);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM messages_fts"), 0);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'уникальноеслово'"), 0);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM op_queue"), 0);
  EXPECT_TRUE(idle.expired());  // the pool's idle session was closed
  EXPECT_TRUE(logged(logs->lines(), spdlog::level::info, "Аккаунт " + user + " удалён"));
  for (const auto& l : logs->lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.message;

  // Nothing queued for it is sent later.
  OutboxServices services;
  // A full outbox pass with live services after the removal. If any queued mail had survived, the
  // SMTP peer would receive it.
  services.db = db.get();
  services.secrets = &store;
  services.pools = pools.get();
  services.smtp_tls = smtp->tls_settings();
  outbox_pass(services);
  EXPECT_TRUE(smtp->received().empty());
}

TEST_F(KeyringRemoval, ReAddedAddressGetsANewPool) {
  int64_t first = add();
  auto old_session = pooled_session(first);
  ASSERT_TRUE(accounts_remove(*db, store, pools.get(), first));
  // Removing the account closed its idle session instead of leaving it for a later account with
  // the same address.
  EXPECT_TRUE(old_session.expired());

  int64_t again = add();
  ASSERT_NE(again, first);
  // The new id's pool starts with all kPoolPermits and carries nothing over from the old account.
  EXPECT_EQ(pools->permits_available(again), kPoolPermits);
  auto fresh = pooled_session(again);
  EXPECT_FALSE(fresh.expired());
  // The password entry the removal deleted was written again by the new add.
  EXPECT_EQ(read_secret(store, password_credential_name(user)).value(), "imap-pass");
}

TEST_F(KeyringRemoval, UpdateWithOnlyTheIdWritesFiveNulls) {
  int64_t id = add();
  // An AccountSettings with nothing set turns all five optional columns to null; the email is not
  // part of the settings and stays.
  auto updated = accounts_update(*db, id, AccountSettings{});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(nlohmann::ordered_json(*updated)["displayName"], nullptr);
  for (const char* key : {"displayName", "imapHost", "imapPort", "smtpHost", "smtpPort"}) {
    EXPECT_TRUE(nlohmann::ordered_json(*updated)[key].is_null()) << key;
  }
  EXPECT_EQ(updated->email, user);
  // Without a host the next lease fails on the empty server name, not on the old settings.
  pools->remove_account_pool(id);
  auto lease = pools->lease_session(id);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code, "IMAP_ERROR");

  // The fields are in the order displayName, imapHost, imapPort, smtpHost, smtpPort. Only the IMAP
  // side is exercised, so the SMTP host need not exist.
  AccountSettings back{"Почта", removal_dovecot().host(), removal_dovecot().port(), "smtp.example.test", 587};
  updated = accounts_update(*db, id, back);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->display_name, "Почта");
  EXPECT_EQ(updated->smtp_port, 587);
  EXPECT_TRUE(pools->lease_session(id));
}

// A sync or the operation queue still at work for the account can lease between the first drain of
// the pool and the deletion of the rows; the session it gives back must not stay open in a new pool.
TEST(AccountRemoval, SessionLeasedDuringTheRemovalIsClosed) {
  test::TempDir dir{"astel-removal-race"};
  auto db = std::move(init_database(dir.path).value());
  test::MemorySecretStore secrets;
  // The account row is inserted directly, with no secret in the store. The opener below uses the
  // password literally.
  const std::string user = "removal-race@example.test";
  removal_dovecot().add_user(user, "imap-pass");
  Account a;
  a.email = user;
  a.provider = "custom";
  a.auth_type = "password";
  a.id = insert_account(*db, a).value();
  // Opens without the database, which the test holds locked below.
  PoolRegistry pools([&](int64_t, LeaseFailure&) -> PayloadResult<imap::ImapSessionPtr> {
    auto s = imap::connect_password(removal_dovecot().tls_settings(), removal_dovecot().host(), removal_dovecot().port(),
                                    user, "imap-pass");
    // A connection error becomes an IMAP_ERROR payload with the IMAP error's display text.
    if (!s) return tl::unexpected(ErrorPayload{"IMAP_ERROR", imap::imap_error_display(s.error())});
    return std::move(*s);
  });
  auto lease_and_return = [&] {
    auto lease = pools.lease_session(a.id);
    EXPECT_TRUE(lease) << (lease ? "" : lease.error().message);
    return lease ? std::weak_ptr<imap::ImapSession>(lease->shared()) : std::weak_ptr<imap::ImapSession>();
  };
  auto before = lease_and_return();
  ASSERT_FALSE(before.expired());

  std::weak_ptr<imap::ImapSession> during;
  {
    std::optional<Database::Lock> held;
    // While the lock is held, the removal thread gets as far as draining the pool and then waits.
    // The test waits up to 20 s for that drain to close the idle session.
    held.emplace(db->lock());  // the removal stops at the deletion of the rows
    // remove_account takes the Account itself rather than an id.
    std::thread removal([&] { EXPECT_TRUE(remove_account(*db, secrets, &pools, a)); });
    // the first drain closed the idle session
    EXPECT_TRUE(test::eventually([&] { return before.expired(); }, std::chrono::seconds(20)));
    during = lease_and_return();    // a lease after that drain: a new pool, a new idle session
    EXPECT_FALSE(during.expired());
    // The lock must be released before the join: the removal waits on it, so joining first would
    // never return.
    held.reset();
    removal.join();
  }
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 0);
  // The session leased inside that window was closed too, so the removal drains the pool again
  // after deleting the rows.
  EXPECT_TRUE(during.expired());
}

class AccountsAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = init_database(dir.path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }
  // Any auth_type other than "password" gets an OAuth entry holding "{}" instead of a password.
  int64_t add(const std::string& email, const std::string& auth_type = "password") {
    Account a;
    a.email = email;
    a.provider = "custom";
    a.auth_type = auth_type;
    a.imap_host = "imap.example.test";
    a.imap_port = 993;
    a.created_at = 1;
    int64_t id = insert_account(*db, a).value();
    if (auth_type == "password") EXPECT_TRUE(write_secret(secrets, password_credential_name(email), "pw"));
    else EXPECT_TRUE(write_secret(secrets, oauth_credential_name(email), "{}"));
    return id;
  }

  test::TempDir dir{"astel-admin"};
  std::unique_ptr<Database> db;
  test::MemorySecretStore secrets;
};

TEST_F(AccountsAdmin, ListUpdateAndSentCopy) {
  int64_t a = add("a@example.test");
  int64_t b = add("b@example.test");
  // Both accounts come back, in the order they were added.
  auto list = accounts_list(*db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a);
  EXPECT_EQ((*list)[1].id, b);

  // No account with this id exists here. The update refuses it with NOT_FOUND, while the sent-copy
  // switch accepts it without error.
  EXPECT_EQ(accounts_update(*db, b + 10, AccountSettings{}).error(), (ErrorPayload{"NOT_FOUND", "Аккаунт не найден"}));
  EXPECT_TRUE(accounts_set_sent_copy(*db, b + 10, true));  // no such account: no error

  // The switch is toggled both ways, and each value is read back from the stored row.
  ASSERT_TRUE(accounts_set_sent_copy(*db, a, false));
  EXPECT_FALSE(get_account(*db, a).value()->smtp_saves_sent);
  ASSERT_TRUE(accounts_set_sent_copy(*db, a, true));
  EXPECT_TRUE(get_account(*db, a).value()->smtp_saves_sent);
  // Stored unchanged: no trimming and no range check.
  auto u = accounts_update(*db, a, AccountSettings{"", " host ", -5, std::nullopt, 70000});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->display_name, "");
  EXPECT_EQ(u->imap_host, " host ");
  EXPECT_EQ(u->imap_port, -5);
  EXPECT_EQ(u->smtp_host, std::nullopt);
  EXPECT_EQ(u->smtp_port, 70000);
  // The update touched only the row of a.
  EXPECT_EQ(get_account(*db, b).value()->imap_host, "imap.example.test");
}

TEST_F(AccountsAdmin, UnknownIdChangesNothingAndLogsNothing) {
  add("a@example.test");
  // Capturing from trace means any log line at all would break the empty check below.
  auto logs = testing::capture_logs("trace");
  EXPECT_EQ(accounts_remove(*db, secrets, nullptr, 999).error(), (ErrorPayload{"NOT_FOUND", "Аккаунт не найден"}));
  EXPECT_EQ(accounts_update(*db, 999, AccountSettings{}).error(), (ErrorPayload{"NOT_FOUND", "Аккаунт не найден"}));
  EXPECT_TRUE(logs->lines().empty());
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_TRUE(secrets.contains(password_credential_name("a@example.test")));
}

TEST_F(AccountsAdmin, FailedDeleteKeepsTheSecretsAndTheSearchRows) {
  int64_t id = add("a@example.test");
  fill_account(*db, id, "слово");
  // The trigger aborts every DELETE on accounts, so the removal fails at the row deletion. The
  // checks below require that the secret, the search rows and the queued operation are not lost to
  // a deletion that then fails.
  db->lock().exec("CREATE TRIGGER keep BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto r = accounts_remove(*db, secrets, nullptr, id);
  ASSERT_FALSE(r);
  // The display text is the generic database message; the trigger's own text does not appear in
  // it.
  EXPECT_EQ(r.error(), (ErrorPayload{"DB_ERROR", "Ошибка базы данных"}));
  // The account still works: its password and its search rows are all there.
  EXPECT_TRUE(secrets.contains(password_credential_name("a@example.test")));
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'слово'"), 1);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM op_queue"), 1);
}

// A store that cannot delete: the entry stays behind.
class StuckSecretStore final : public SecretStore {
 public:
  // Reads and writes go to an in-memory store; only erase behaves differently.
  test::MemorySecretStore inner;
  tl::expected<std::string, std::string> get(std::string_view n) override { return inner.get(n); }
  tl::expected<void, std::string> put(std::string_view n, std::string_view s) override { return inner.put(n, s); }
  // A missing name gives kSecretNotFound, as a real store would. A present name always fails with
  // the same storage error, so the entry stays.
  tl::expected<void, std::string> erase(std::string_view n) override {
    if (!inner.contains(std::string(n))) return tl::unexpected(std::string(kSecretNotFound));
    return tl::unexpected(std::string("Platform secure storage failure: locked"));
  }
};

TEST_F(AccountsAdmin, SecretThatCannotBeDeletedIsLoggedAndTheRemovalStands) {
  StuckSecretStore stuck;
  Account a;
  a.email = "oauth@example.test";
  a.provider = "yandex";
  a.auth_type = "oauth2";
  // Only the OAuth entry exists, and no password entry is written.
  int64_t id = insert_account(*db, a).value();
  ASSERT_TRUE(stuck.put(oauth_credential_name(a.email), "{}"));
  auto logs = testing::capture_logs("info");
  // The removal succeeds even though the secret could not be erased.
  ASSERT_TRUE(accounts_remove(*db, stuck, nullptr, id));
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 0);
  std::vector<std::string> warnings;
  for (const auto& l : logs->lines()) {
    if (l.level == spdlog::level::warn) warnings.push_back(l.message);
  }
  // Only the entry that exists and stayed; the missing password entry is no problem.
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the entry as oauth_credential_name built it, and wraps the store's error in
  // two prefixes.
  EXPECT_EQ(warnings[0], "Секрет astel_oauth_oauth@example.test не удалён из хранилища: Ошибка аутентификации: "
                         "Не удалось удалить секрет: Platform secure storage failure: locked");
}

TEST_F(AccountsAdmin, PurgeFailureIsOnlyAWarning) {
  int64_t id = add("a@example.test");
  int64_t other = add("b@example.test");
  ASSERT_TRUE(enqueue_op(*db, QueuedOp{other, 1, "INBOX", "flag", "\\Seen", true, std::nullopt, 1}));
  // Rows of an account that vanished without a purge, and old and new failed rows.
  ASSERT_TRUE(enqueue_op(*db, QueuedOp{other + 50, 2, "INBOX", "flag", "\\Seen", true, std::nullopt, 1}));
  // Two failed rows for other: one created at time 1 and one created now.
  db->lock().exec(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, status, created_at) VALUES"
      " (" + std::to_string(other) + ", 3, 'INBOX', 'flag', 'failed', 1),"
      " (" + std::to_string(other) + ", 4, 'INBOX', 'flag', 'failed', strftime('%s','now'))");
  ASSERT_TRUE(accounts_remove(*db, secrets, nullptr, id));
  // Removing an account with no queued rows still purged the row of the missing account and the
  // old failure, though neither belongs to the removed account.
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM op_queue"), 2);  // b's pending row and its recent failure

  // Without the table the purge fails, but the removal still stands with only a warning.
  db->lock().exec("DROP TABLE op_queue");
  auto logs = testing::capture_logs("info");
  ASSERT_TRUE(accounts_remove(*db, secrets, nullptr, other));
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 0);
  bool warned = false;
  for (const auto& l : logs->lines()) {
    // rfind at position 0 is a prefix test, since the database detail after the prefix varies.
    warned = warned || (l.level == spdlog::level::warn &&
                        l.message.rfind("Не удалось убрать операции удалённого аккаунта: Ошибка базы данных: ", 0) == 0);
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace astel
