// The queue worker against Dovecot: each change reaches the server (checked with doveadm), failures
// wait or count as they should, nothing touches a message under a UID that moved on, and a change
// that fails for good is told to the page once the cache is back in step with the server.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "integration/sync/changes_fixture.h"
#include "integration/sync/ops_failed_events.h"
#include "core/signin/credentials.h"
#include "storage/queue.h"
#include "unit/util/log_capture.h"
#include "util/time.h"

namespace astel::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

std::vector<std::string> messages(testing::CaptureSink& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) out.push_back(l.message);
  return out;
}

std::string ops_failed(int64_t account, std::optional<int64_t> message, const std::string& kind,
                       const std::string& error) {
  return fmt::format(R"({{"accountId":{},"messageId":{},"kind":"{}","error":"{}"}})", account,
                     message ? std::to_string(*message) : "null", kind, error);
}

TEST_F(ChangesTest, FlagChangesReachTheServer) {
  const uint32_t one = dovecot().inject(user, "INBOX", mail(1));
  const uint32_t two = dovecot().inject(user, "INBOX", mail(2), "\\Seen \\Flagged");
  sync_ok();
  shell.clear();
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", one)}, "seen", true));
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", one)}, "answered", true));
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", two)}, "flagged", false));
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", two)}, "label", true));  // stays local
  EXPECT_EQ(queued(), 3);
  cycle();
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(dovecot().flags(user, "INBOX", one), "\\Answered \\Seen");
  EXPECT_EQ(dovecot().flags(user, "INBOX", two), "\\Seen");
  EXPECT_EQ(states(), states_of(account_id, "online", 3));

  // A row of an older program with neither flag nor sign adds \Seen; flag_add 0 removes.
  db->lock().exec(fmt::format(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, created_at) VALUES ({0}, {1}, 'INBOX', 'flag', 1);"
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, imap_flag, flag_add, created_at)"
      " VALUES ({0}, {1}, 'INBOX', 'flag', '\\Answered', 0, 1)",
      account_id, two));
  cycle();
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(dovecot().flags(user, "INBOX", two), "\\Seen");
  dovecot().set_flags(user, "INBOX", two, "remove", "\\Seen");
  db->lock().exec(fmt::format(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, created_at) VALUES ({}, {}, 'INBOX', 'flag', 1)",
      account_id, two));
  cycle();
  EXPECT_EQ(dovecot().flags(user, "INBOX", two), "\\Seen");

  // A local change waiting for the server is not undone by a sync in between.
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", one)}, "flagged", true));
  sync_ok();
  EXPECT_THAT(flags_of("INBOX", one), HasSubstr(R"("flagged")"));
  cycle();
  EXPECT_EQ(dovecot().flags(user, "INBOX", one), "\\Answered \\Flagged \\Seen");
}

TEST_F(ChangesTest, MoveDeleteAndExpungeReachTheServer) {
  const uint32_t to_archive = dovecot().inject(user, "INBOX", mail(1));
  const uint32_t to_trash = dovecot().inject(user, "INBOX", mail(2));
  const uint32_t doomed = dovecot().inject(user, "Trash", mail(3));
  // Another client marked this one \Deleted without expunging: the expunge of `doomed` must spare it.
  const uint32_t marked = dovecot().inject(user, "Trash", mail(4), "\\Deleted");
  sync_ok();

  ASSERT_TRUE(messages_move(*db, {message_id("INBOX", to_archive)}, folder_id("Archive")));
  ASSERT_TRUE(messages_delete(*db, {message_id("INBOX", to_trash)}, false));
  ASSERT_TRUE(messages_delete(*db, {message_id("Trash", doomed)}, false));
  EXPECT_TRUE(cached("INBOX").empty());
  EXPECT_EQ(cached("Trash"), (std::vector<int64_t>{marked}));
  cycle();
  EXPECT_EQ(queued(), 0);

  EXPECT_TRUE(dovecot().uids(user, "INBOX").empty());
  EXPECT_EQ(dovecot().uids(user, "Archive").size(), 1u);
  auto trash = dovecot().uids(user, "Trash");
  ASSERT_EQ(trash.size(), 2u);  // the one deleted from the inbox, and the marked one
  EXPECT_EQ(trash[0], marked);
  EXPECT_THAT(dovecot().doveadm({"-f", "flow", "fetch", "-u", user, "hdr.subject", "mailbox", "Trash", "all"}),
              ::testing::AllOf(HasSubstr("m 2"), HasSubstr("m 4"), ::testing::Not(HasSubstr("m 3"))));
  EXPECT_THAT(dovecot().doveadm({"-f", "flow", "fetch", "-u", user, "hdr.subject", "mailbox", "Archive", "all"}),
              HasSubstr("m 1"));

  sync_ok();  // the moved messages arrive in their new folders as new UIDs
  EXPECT_EQ(cached("Archive").size(), 1u);
  EXPECT_EQ(cached("Trash").size(), 2u);
}

// The target's name is kept as the server sends it, in modified UTF-7; the texts name it decoded.
TEST_F(ChangesTest, NoAnswersBackOffThenFailWithoutReauthAndTheHeaderComesBack) {
  dovecot().create_mailbox(user, "Очередь");
  const uint32_t uid = dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  const int64_t queue_folder = folder_id("&BB4ERwQ1BEAENQQ0BEw-");
  dovecot().delete_mailbox(user, "Очередь");  // another client removed it
  ASSERT_TRUE(messages_move(*db, {message_id("INBOX", uid)}, queue_folder));
  ASSERT_TRUE(cached("INBOX").empty());
  shell.clear();

  const std::vector<int64_t> backoff = {2, 4, 8, 16, 32, 64, 64};
  for (size_t n = 0; n < backoff.size(); ++n) {
    cycle();
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "pending");
    EXPECT_EQ(r[0].attempts, static_cast<int64_t>(n + 1));
    EXPECT_EQ(r[0].next_attempt, clock + backoff[n]) << n;
    EXPECT_THAT(r[0].last_error.value_or(""), HasSubstr("IMAP: No Response: "));
    cycle();  // not due yet: nothing happens
    EXPECT_EQ(rows()[0].attempts, static_cast<int64_t>(n + 1));
    clock += backoff[n];
  }
  auto log = testing::capture_logs("warn");
  cycle();
  const auto told = ops_failed_events(shell, 1);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, "failed");
  EXPECT_EQ(r[0].attempts, 7);
  EXPECT_THAT(r[0].last_error.value_or(""), HasSubstr("IMAP: No Response: "));
  EXPECT_THAT(r[0].last_error.value_or(""), HasSubstr("Очередь"));
  EXPECT_THAT(r[0].last_error.value_or(""), ::testing::Not(HasSubstr("&BB4ERwQ1BEAENQQ0BEw-")));
  // A server that answers is there: each refusal, and the run after the last, shows the account
  // online, never offline nor in want of new credentials.
  EXPECT_EQ(states(), states_of(account_id, "online", 8));
  EXPECT_THAT(messages(*log), Contains(HasSubstr("провалена окончательно: IMAP: No Response: ")));

  // The server still holds the message, so the list shows it again under its UID, and the page
  // hears of it once.
  EXPECT_EQ(cached("INBOX"), (std::vector<int64_t>{uid}));
  EXPECT_EQ(dovecot().uids(user, "INBOX"), (std::vector<uint32_t>{uid}));
  EXPECT_EQ(told, (std::vector<std::string>{
                      ops_failed(account_id, message_id("INBOX", uid), "move", r[0].last_error.value_or(""))}));
  cycle();  // a failed row is never tried again
  EXPECT_EQ(rows()[0].attempts, 7);
  EXPECT_EQ(ops_failed_events(shell, 1).size(), 1u);
}

TEST_F(ChangesTest, AUidValidityChangeBetweenQueueingAndSendingChangesNothingAndIsTold) {
  const uint32_t uid = dovecot().inject(user, "INBOX", mail(1));
  const uint32_t deleted = dovecot().inject(user, "INBOX", mail(2));
  sync_ok();
  const int64_t old_validity = scalar("SELECT uidvalidity FROM folders WHERE name = 'INBOX'");
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", uid)}, "flagged", true));
  ASSERT_TRUE(messages_move(*db, {message_id("INBOX", uid)}, folder_id("Archive")));
  ASSERT_TRUE(messages_delete(*db, {message_id("INBOX", deleted)}, false));
  ASSERT_TRUE(cached("INBOX").empty());
  dovecot().set_uidvalidity(user, "INBOX", static_cast<uint32_t>(old_validity + 77));
  shell.clear();
  cycle();
  const auto told = ops_failed_events(shell, 3);

  auto why = [&](uint32_t u) {
    return fmt::format("UIDVALIDITY папки «INBOX» изменился ({} → {}): UID {} адресует другое письмо, операция отменена",
                       old_validity, old_validity + 77, u);
  };
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& row : r) {
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.attempts, 0);
  }
  EXPECT_EQ(r[0].last_error, why(uid));
  EXPECT_EQ(r[1].last_error, why(uid));
  EXPECT_EQ(r[2].last_error, why(deleted));
  EXPECT_EQ(dovecot().flags(user, "INBOX", uid), "");
  EXPECT_EQ(dovecot().uids(user, "INBOX"), (std::vector<uint32_t>{uid, deleted}));
  EXPECT_TRUE(dovecot().uids(user, "Archive").empty());
  EXPECT_TRUE(dovecot().uids(user, "Trash").empty());
  // Not put back under the old UIDVALIDITY: the run after the failures fetched the folder again as a
  // whole, and the page is told once per row only then. A UID of the old UIDVALIDITY names no message.
  EXPECT_EQ(cached("INBOX"), (std::vector<int64_t>{uid, deleted}));
  EXPECT_EQ(scalar("SELECT uidvalidity FROM folders WHERE name = 'INBOX'"), old_validity + 77);
  EXPECT_EQ(told, (std::vector<std::string>{ops_failed(account_id, std::nullopt, "flag", why(uid)),
                                            ops_failed(account_id, std::nullopt, "move", why(uid)),
                                            ops_failed(account_id, std::nullopt, "delete", why(deleted))}));
  EXPECT_EQ(states(), states_of(account_id, "online", 1));  // that run's; the refusals send none
  cycle();
  EXPECT_EQ(ops_failed_events(shell, 3).size(), 3u);
}

TEST_F(ChangesTest, TerminalRowsAndUnknownOperations) {
  const uint32_t uid = dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  const int64_t validity = scalar("SELECT uidvalidity FROM folders WHERE name = 'INBOX'");
  ASSERT_TRUE(messages_delete(*db, {message_id("INBOX", uid)}, false));
  db->lock().exec("UPDATE op_queue SET op_type = 'move', target_folder = NULL");  // a move without its target
  db->lock().exec(fmt::format(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, uidvalidity, created_at)"
      " VALUES ({0}, {1}, 'INBOX', 'archive', {2}, 1), ({0}, 0, 'INBOX', 'flag', {2}, 1),"
      " ({0}, 4294967296, 'INBOX', 'flag', {2}, 1)",
      account_id, uid, validity));
  shell.clear();
  auto log = testing::capture_logs("warn");
  cycle();
  const auto told = ops_failed_events(shell, 3);

  auto r = rows();
  ASSERT_EQ(r.size(), 3u);  // the unknown operation is gone
  EXPECT_EQ(r[0].status, "failed");
  EXPECT_EQ(r[0].last_error, "нет целевой папки");
  EXPECT_EQ(r[1].last_error, "UID 0 вне диапазона");
  EXPECT_EQ(r[2].last_error, "UID 4294967296 вне диапазона");
  for (const auto& row : r) EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(states(), states_of(account_id, "online", 2));  // the unknown operation's, then the run's
  const auto warnings = messages(*log);
  EXPECT_THAT(warnings, Contains("Неизвестный тип операции: archive"));
  EXPECT_THAT(warnings, Contains(fmt::format("Операция {} провалена окончательно: нет целевой папки",
                                             scalar("SELECT MIN(id) FROM op_queue"))));
  // The move never happened: the message is listed again. No message has the other rows' UIDs.
  EXPECT_EQ(cached("INBOX"), (std::vector<int64_t>{uid}));
  EXPECT_EQ(dovecot().uids(user, "INBOX"), (std::vector<uint32_t>{uid}));
  EXPECT_EQ(told, (std::vector<std::string>{
                      ops_failed(account_id, message_id("INBOX", uid), "move", "нет целевой папки"),
                      ops_failed(account_id, std::nullopt, "flag", "UID 0 вне диапазона"),
                      ops_failed(account_id, std::nullopt, "flag", "UID 4294967296 вне диапазона")}));
}

TEST_F(ChangesTest, AStoppedServerKeepsRowsPendingUntilItReturns) {
  const uint32_t one = dovecot().inject(user, "INBOX", mail(1));
  const uint32_t two = dovecot().inject(user, "INBOX", mail(2));
  sync_ok();
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", one), message_id("INBOX", two)}, "seen", true));
  ASSERT_TRUE(messages_move(*db, {message_id("INBOX", two)}, folder_id("Archive")));
  shell.clear();

  dovecot().stop_server();
  // Hours offline: each try finds no server; the rows wait 2, 4, ... 64 s, then 64 s for ever.
  const std::vector<int64_t> backoff = {2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64};
  for (int64_t wait : backoff) {
    cycle();
    auto r = rows();
    ASSERT_EQ(r.size(), 3u);
    for (const auto& row : r) {
      EXPECT_EQ(row.status, "pending");
      EXPECT_EQ(row.attempts, 0);
      EXPECT_EQ(row.next_attempt, clock + wait);
      EXPECT_TRUE(row.last_error.has_value());
    }
    clock += wait;
  }
  clock += 7 * 24 * 3600;  // a week without network
  cycle();
  ASSERT_EQ(rows().size(), 3u);
  EXPECT_EQ(rows()[0].status, "pending");
  EXPECT_EQ(states(), states_of(account_id, "offline", backoff.size() + 1));  // one per try of the account

  dovecot().start_server();
  clock += 64;
  shell.clear();
  cycle();
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(states(), states_of(account_id, "online", 3));
  EXPECT_EQ(dovecot().flags(user, "INBOX", one), "\\Seen");
  EXPECT_EQ(dovecot().uids(user, "INBOX"), (std::vector<uint32_t>{one}));
  EXPECT_THAT(dovecot().flags(user, "Archive", dovecot().uids(user, "Archive").at(0)), HasSubstr("\\Seen"));
}

// Read, then move, while the server is away: the move queued during the back-off waits behind the
// read, so the message arrives in the trash read.
TEST_F(ChangesTest, ChangesQueuedWhileTheServerIsAwayReachItInTheirOrder) {
  const uint32_t uid = dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  dovecot().stop_server();
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", uid)}, "seen", true));
  for (int64_t wait : {2, 4, 8}) {
    cycle();
    clock += wait;
  }
  ASSERT_TRUE(messages_delete(*db, {message_id("INBOX", uid)}, false));
  cycle();  // the read's fourth try
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].next_attempt, clock + 16);
  EXPECT_EQ(r[1].next_attempt, clock + 16);

  dovecot().start_server();
  clock += 16;
  cycle();
  EXPECT_EQ(queued(), 0);
  EXPECT_TRUE(dovecot().uids(user, "INBOX").empty());
  const auto trash = dovecot().uids(user, "Trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_THAT(dovecot().flags(user, "Trash", trash[0]), HasSubstr("\\Seen"));
}

TEST_F(ChangesTest, RefusedCredentialsAskForReauthAndTheRowsWait) {
  const uint32_t uid = dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  ASSERT_TRUE(messages_set_flags(*db, &shell, {message_id("INBOX", uid)}, "flagged", true));
  // The password was changed elsewhere: the one stored here is refused.
  ASSERT_TRUE(secrets.put(password_credential_name(user), "changed elsewhere"));
  pools->remove_account_pool(account_id);  // no pooled session of the old login
  shell.clear();
  for (int64_t wait : {2, 4, 8, 16, 32, 64, 64, 64, 64, 64}) {
    cycle();
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "pending");
    EXPECT_EQ(r[0].attempts, 0);
    EXPECT_EQ(r[0].next_attempt, clock + wait);
    EXPECT_EQ(r[0].last_error, "Ошибка соединения с почтовым сервером");  // the lease's payload message
    clock += wait;
  }
  EXPECT_EQ(states(), states_of(account_id, "reauth", 10));

  ASSERT_TRUE(secrets.put(password_credential_name(user), "pw"));  // signed in again
  shell.clear();
  cycle();
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(states(), states_of(account_id, "online", 1));
  EXPECT_EQ(dovecot().flags(user, "INBOX", uid), "\\Flagged");
}

TEST_F(ChangesTest, AccountsAreHandledInOrderAndOneFailingDelaysNoOther) {
  const uint32_t mine = dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  // A second account with a higher id whose server refuses it, and a third on the same server that works.
  const std::string first_user = user;
  user = first_user + ".b";
  dovecot().add_user(user, "other");
  const int64_t refused = add_account(dovecot().host(), dovecot().port());
  user = first_user + ".c";
  dovecot().add_user(user, "pw");
  const int64_t third = add_account(dovecot().host(), dovecot().port());
  const uint32_t theirs = dovecot().inject(user, "INBOX", mail(2));
  db->lock().exec(fmt::format(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, imap_flag, flag_add, created_at) VALUES"
      " ({2}, {3}, 'INBOX', 'flag', '\\Flagged', 1, 1), ({1}, 1, 'INBOX', 'flag', '\\Flagged', 1, 1),"
      " ({0}, {4}, 'INBOX', 'flag', '\\Flagged', 1, 1)",
      account_id, refused, third, theirs, mine));
  shell.clear();
  cycle();
  EXPECT_EQ(states(), (std::vector<std::string>{std::to_string(account_id) + ":online",
                                                std::to_string(refused) + ":reauth",
                                                std::to_string(third) + ":online"}));
  EXPECT_EQ(queued(), 1);
  EXPECT_EQ(dovecot().flags(first_user, "INBOX", mine), "\\Flagged");
  EXPECT_EQ(dovecot().flags(first_user + ".c", "INBOX", theirs), "\\Flagged");
}

TEST_F(ChangesTest, StartRemovesRowsOfRemovedAccountsAndOldFailures) {
  const int64_t now = unix_now();
  db->lock().exec(fmt::format(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, status, created_at) VALUES"
      " (9999, 1, 'INBOX', 'flag', 'pending', {1}),"                // account gone
      " ({0}, 2, 'INBOX', 'flag', 'failed', {1} - 2592001),"       // failed more than 30 days ago
      " ({0}, 3, 'INBOX', 'flag', 'failed', {1} - 2592000 + 60),"  // failed within 30 days: kept
      " ({0}, 4, 'INBOX', 'flag', 'pending', {1} - 9999999)",      // pending, however old: kept
      account_id, now));
  auto log = testing::capture_logs("info");
  auto worker_now = OpQueueWorker(OpQueueServices{db.get(), pools.get(), &shell, {}, {}});
  worker_now.start();
  EXPECT_EQ(queued(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE uid IN (3, 4)"), 2);
  ASSERT_FALSE(log->lines().empty());
  EXPECT_EQ(log->lines().back().message, "Очередь операций: убрано устаревших записей: 2");
  worker_now.start();  // nothing more to remove: nothing logged
  EXPECT_EQ(log->lines().size(), 1u);
}

}  // namespace
}  // namespace astel::test
