// sync_now against a real Dovecot: windows of the first and later passes, UIDVALIDITY resets,
// deletions and flags from the server, skipped concurrent runs, folders that fail.
#include <algorithm>
#include <chrono>
#include <thread>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sync/idle.h"
#include "core/sync/sync_registry.h"
#include "integration/sync/sync_fixture.h"
#include "storage/queue.h"
#include "storage/rules.h"
#include "unit/util/log_capture.h"

namespace astel::test {
namespace {

std::vector<int64_t> tail(std::vector<int64_t> v, size_t n) { return {v.end() - std::min(n, v.size()), v.end()}; }
std::vector<int64_t> slice(const std::vector<int64_t>& v, size_t from, size_t n) {
  return {v.begin() + from, v.begin() + std::min(v.size(), from + n)};
}

TEST_F(SyncTest, FirstPassTakesTheNewest500AndLaterPassesTheNextInUidOrder) {
  dovecot().inject_bulk(user, "INBOX", mails(1, 1200));
  sync_ok();
  auto server = server_uids("INBOX");
  ASSERT_EQ(server.size(), 1200u);
  EXPECT_EQ(cached("INBOX"), tail(server, 500));  // sequence numbers 701 to 1200
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), server.back());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 500);
  EXPECT_GT(scalar("SELECT last_sync_at FROM accounts"), 0);

  // The seeded folders follow the server: Junk replaces Spam; every listed mailbox exists.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name = 'Spam'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name = 'Junk' AND role = 'spam'"), 1);

  // 700 new ones (longer, so their maildir names never meet the first batch's): 500, then 200.
  dovecot().inject_bulk(user, "INBOX", mails(1201, 1900, "new", "X-Pad: " + std::string(40, 'p') + "\r\n"));
  server = server_uids("INBOX");
  ASSERT_EQ(server.size(), 1900u);
  const std::vector<int64_t> fresh(server.begin() + 1200, server.end());
  sync_ok();
  auto after = cached("INBOX");
  EXPECT_EQ(after.size(), 1000u);
  EXPECT_EQ(tail(after, 500), slice(fresh, 0, 500));
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), fresh[499]);
  sync_ok();
  EXPECT_EQ(tail(cached("INBOX"), 700), fresh);
  // Nothing new: the highest message comes back from n:* and is dropped.
  sync_ok();
  EXPECT_EQ(cached("INBOX").size(), 1200u);
}

int count_commit(void* n) {
  ++*static_cast<int*>(n);
  return 0;
}

// The headers of a window go in chunks of one transaction each, the server's flags too; a header the
// cache refuses is skipped with a WARN line and the rest of its chunk and window stays.
TEST_F(SyncTest, WindowIsStoredInChunksAndARefusedHeaderIsSkipped) {
  dovecot().inject_bulk(user, "INBOX", mails(1, 250));
  const auto server = server_uids("INBOX");
  ASSERT_EQ(server.size(), 250u);
  const int64_t refused = server[100];
  db->lock().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.messages WHEN NEW.uid = " +
                  std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto logs = testing::capture_logs("info");
  int commits = 0;
  sqlite3_commit_hook(db->lock().handle(), count_commit, &commits);
  sync_ok();
  sqlite3_commit_hook(db->lock().handle(), nullptr, nullptr);

  auto want = server;
  std::erase(want, refused);
  EXPECT_EQ(cached("INBOX"), want);
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), server.back());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 249);
  int warned = 0;
  for (const auto& line : logs->lines()) {
    warned += line.message == "Папка INBOX: заголовок UID " + std::to_string(refused) +
                                  " не сохранён: Ошибка базы данных: refused";
  }
  EXPECT_EQ(warned, 1);
  // Three header chunks and three flag chunks; the rest is the folder list and each folder's state.
  EXPECT_LE(commits, 26) << commits;
}

TEST_F(SyncTest, UidValidityChangeEmptiesAndRefetches) {
  for (int i = 1; i <= 3; ++i) dovecot().inject(user, "INBOX", mail(i));
  sync_ok();
  auto inbox = folder_id("INBOX");
  ASSERT_EQ(cached("INBOX").size(), 3u);
  db->lock().exec("UPDATE folders SET history_complete = 1; UPDATE messages SET snoozed_until = 5");
  const int64_t old_validity = scalar("SELECT uidvalidity FROM folders WHERE name = 'INBOX'");

  dovecot().set_uidvalidity(user, "INBOX", static_cast<uint32_t>(old_validity + 1000));
  sync_ok();
  EXPECT_EQ(scalar("SELECT uidvalidity FROM folders WHERE name = 'INBOX'"), old_validity + 1000);
  EXPECT_EQ(cached("INBOX"), server_uids("INBOX"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE snoozed_until IS NOT NULL"), 0);  // rows are new
  EXPECT_EQ(scalar("SELECT history_complete FROM folders WHERE name = 'INBOX'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 3);
  EXPECT_EQ(folder_id("INBOX"), inbox);
}

TEST_F(SyncTest, DeletionsAndFlagsComeDownPendingLocalFlagsStay) {
  std::vector<uint32_t> uids;
  for (int i = 1; i <= 4; ++i) uids.push_back(dovecot().inject(user, "INBOX", mail(i)));
  sync_ok();
  ASSERT_EQ(cached("INBOX").size(), 4u);
  EXPECT_EQ(flags_of("INBOX", uids[1]).find("seen"), std::string::npos);

  dovecot().expunge(user, "INBOX", uids[0]);
  dovecot().set_flags(user, "INBOX", uids[1], "add", "\\Seen \\Flagged");
  dovecot().set_flags(user, "INBOX", uids[2], "add", "\\Seen");
  // A local star on uids[2] still on its way to the server.
  db->lock().exec("UPDATE messages SET flags = '[\"flagged\"]' WHERE uid = " + std::to_string(uids[2]));
  QueuedOp op;
  op.account_id = account_id;
  op.uid = uids[2];
  op.source_folder = "INBOX";
  op.op_type = "flag";
  op.imap_flag = "\\Flagged";
  op.flag_add = true;
  ASSERT_TRUE(enqueue_op(*db, op));

  sync_ok();
  EXPECT_EQ(cached("INBOX"), (std::vector<int64_t>{uids[1], uids[2], uids[3]}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts WHERE rowid NOT IN (SELECT id FROM messages)"), 0);
  auto f1 = flags_of("INBOX", uids[1]);
  EXPECT_NE(f1.find("\"seen\""), std::string::npos) << f1;
  EXPECT_NE(f1.find("\"flagged\""), std::string::npos) << f1;
  EXPECT_EQ(flags_of("INBOX", uids[2]), "[\"flagged\"]");
}

// Dovecot marks new mail \Recent for the first session to see it, the sync's own here, in its
// header fetch and in the reconciliation's flag fetch of the same run. A session flag is not the
// message's: it is never stored.
TEST_F(SyncTest, TheSessionFlagRecentIsNeverStored) {
  const auto plain = dovecot().inject(user, "INBOX", mail(1));
  const auto starred = dovecot().inject(user, "INBOX", mail(2), "\\Flagged");
  sync_ok();
  EXPECT_EQ(flags_of("INBOX", plain), "[]");
  EXPECT_EQ(flags_of("INBOX", starred), "[\"flagged\"]");
}

TEST_F(SyncTest, EmptyServerFolderEmptiesTheCache) {
  auto uid = dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  ASSERT_EQ(cached("INBOX").size(), 1u);
  dovecot().expunge(user, "INBOX", uid);
  sync_ok();
  EXPECT_TRUE(cached("INBOX").empty());
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), uid);
}

TEST_F(SyncTest, EndsWithTheTrayCountAndTheAccountsIdleWatcher) {
  dovecot().inject(user, "INBOX", mail(1));
  dovecot().inject(user, "INBOX", mail(2));
  dovecot().inject(user, "INBOX", mail(3), "\\Flagged");
  dovecot().inject(user, "INBOX", mail(4), "\\Seen");
  dovecot().inject(user, "Sent", mail(5));
  configure_idle_watchers(IdleServices{db.get(), &secrets, nullptr, &shell, dovecot().tls_settings(), nullptr});
  sync_ok();
  EXPECT_EQ(shell.recorded()["trayTooltip"], "Astel — 3 непрочитанных письма");
  EXPECT_EQ(running_idle_watchers(), 1);
  sync_ok();  // the live watcher is kept
  EXPECT_EQ(running_idle_watchers(), 1);
  stop_idle_worker(account_id);
  configure_idle_watchers({});
  for (int i = 0; i < 500 && running_idle_watchers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(running_idle_watchers(), 0);
}

TEST_F(SyncTest, SecondRunWhileOneIsGoingIsSkipped) {
  dovecot().inject(user, "INBOX", mail(1));
  {
    auto hold = SyncHold::try_acquire(account_id);
    ASSERT_TRUE(hold);
    auto r = sync();
    ASSERT_TRUE(r);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(scalar("SELECT last_sync_at FROM accounts"), -1);
    EXPECT_EQ(shell.calls(),
              (std::vector<std::string>{"emit account:connection_state {\"accountId\":" + std::to_string(account_id) +
                                            ",\"state\":\"online\"}",
                                        "tooltip Astel"}));
  }
  // Released: the next run goes. (Two runs at once: concurrent_sync_test.cpp.)
  sync_ok();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(SyncTest, FolderThatFailsSelectKeepsItsData) {
  dovecot().create_mailbox(user, "Parent/Child");
  dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  auto names = dovecot().mailboxes(user);
  // The parent is listed but cannot be selected; give it cached mail of its own.
  auto parent = std::find(names.begin(), names.end(), "Parent");
  if (parent == names.end()) GTEST_SKIP() << "this Dovecot lists no unselectable parent";
  auto pid = folder_id("Parent");
  db->lock().exec("UPDATE folders SET uidvalidity = 9, last_seen_uid = 77 WHERE id = " + std::to_string(pid) +
                  "; INSERT INTO messages (folder_id, uid, subject) VALUES (" + std::to_string(pid) + ", 77, 'kept')");
  sync_ok();
  EXPECT_EQ(cached("Parent"), std::vector<int64_t>{77});
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'Parent'"), 77);
  EXPECT_EQ(cached("INBOX").size(), 1u);
}

TEST_F(SyncTest, UnknownAccountAndBadLogin) {
  auto missing = sync_account(SyncServices{*db, *pools, &shell}, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ErrorPayload{"NOT_FOUND", "Аккаунт не найден"}));

  ASSERT_TRUE(secrets.put("astel_pw_" + user, "wrong"));
  auto r = sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(scalar("SELECT last_sync_at FROM accounts"), -1);
  EXPECT_TRUE(shell.calls().empty());
  // The lock was given back.
  EXPECT_TRUE(SyncHold::try_acquire(account_id));
}

// Rules act on new inbox mail of a later pass only, the first matching rule alone, with the cache
// changed at once and the server's part queued.
TEST_F(SyncTest, RulesActOnNewInboxMailOfLaterPasses) {
  dovecot().inject_bulk(user, "INBOX", {mail(1, "promo")});
  ASSERT_TRUE(add_rule(*db, "promo", "subject", "  PROMO ", "move", std::string("archive")));
  ASSERT_TRUE(add_rule(*db, "boss", "from", "SENDER 2", "read", std::nullopt));
  ASSERT_TRUE(add_rule(*db, "shadowed", "from", "s2@", "star", std::nullopt));
  ASSERT_TRUE(add_rule(*db, "no role", "subject", "lost", "move", std::string("nosuchrole")));
  sync_ok();
  EXPECT_EQ(cached("INBOX").size(), 1u) << "a first pass meets no rules";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue"), 0);

  dovecot().inject_bulk(user, "INBOX", {mail(2, "news"), mail(3, "promo"), mail(4, "lost")});
  const auto server = server_uids("INBOX");
  ASSERT_EQ(server.size(), 4u);
  sync_ok();
  EXPECT_EQ(cached("INBOX"), (std::vector<int64_t>{server[0], server[1], server[3]}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE op_type = 'move' AND target_folder = 'Archive' AND "
                   "source_folder = 'INBOX' AND uid = " + std::to_string(server[2])),
            1);
  // The read rule came first, so the star rule is never tried; the server's flags (none yet) do
  // not undo the local change while it is on its way up.
  EXPECT_EQ(flags_of("INBOX", server[1]), "[\"seen\"]");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE op_type = 'flag' AND imap_flag = '\\Seen' AND flag_add = 1 AND "
                   "uid = " + std::to_string(server[1])),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue"), 2) << "a move to a role no folder has does nothing";
}

// A run in a child process that dies the moment the first rule queues its server part; answers the
// child's exit status (42: it died there). The parent's database and pools are closed around it, so
// the child opens the database afresh.
int sync_in_child_that_dies_at_the_first_rule(std::unique_ptr<Database>& db, std::unique_ptr<PoolRegistry>& pools,
                                              const std::filesystem::path& dir,
                                              MemorySecretStore& secrets, int64_t account_id) {
  pools.reset();
  db.reset();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto child_db = init_database(dir);
    if (!child_db) ::_exit(3);
    {
      auto c = (*child_db)->lock();
      sqlite3_create_function(c.handle(), "die_here", 0, SQLITE_UTF8, nullptr,
                              [](sqlite3_context*, int, sqlite3_value**) { ::_exit(42); }, nullptr, nullptr);
      c.exec("CREATE TEMP TRIGGER die_at_rule AFTER INSERT ON op_queue BEGIN SELECT die_here(); END");
    }
    PoolRegistry child_pools(account_session_opener({child_db->get(), &secrets, nullptr, dovecot().tls_settings()}));
    (void)sync_account(SyncServices{**child_db, child_pools, nullptr}, account_id);
    ::_exit(0);
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child's run did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  db = std::move(init_database(dir).value());
  pools = std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, dovecot().tls_settings()}));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run that dies after a window was stored but while its rules act leaves the folder's last seen
// UID where it was: the next run fetches the window again and the rules act on it.
TEST_F(SyncTest, RulesCutShortByACrashActOnTheNextRun) {
  const uint32_t first = dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  ASSERT_TRUE(add_rule(*db, "urgent", "subject", "urgent", "star", std::nullopt));
  const uint32_t urgent = dovecot().inject(user, "INBOX", mail(2, "urgent"));

  ASSERT_EQ(sync_in_child_that_dies_at_the_first_rule(db, pools, dir.path, secrets, account_id), 42);
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), first);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue"), 0);

  sync_ok();
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), urgent);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE op_type = 'flag' AND imap_flag = '\\Flagged' AND uid = " +
                   std::to_string(urgent)),
            1);
  EXPECT_EQ(flags_of("INBOX", urgent), "[\"flagged\"]");
}

}  // namespace
}  // namespace astel::test
