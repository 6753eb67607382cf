// The commands that change messages, on a database alone: what the cache shows at once and which
// rows wait for the server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "commands/changes.h"
#include "storage/accounts.h"
#include "storage/folders.h"
#include "support/fake_shell.h"
#include "support/sql_scalar.h"
#include "unit/storage/temp_db.h"

namespace astel {
namespace {

// One op_queue row as the tests compare it; status, attempts and next_attempt are checked inside
// queued() instead.
struct QueuedRow {
  int64_t account_id;
  int64_t uid;
  std::string source_folder;
  std::string op_type;
  std::optional<std::string> imap_flag;
  std::optional<int64_t> flag_add;
  std::optional<std::string> target_folder;
  std::optional<int64_t> uidvalidity;
  bool operator==(const QueuedRow&) const = default;
};

// gtest uses this to print rows in failure messages, with a dash for each absent value.
void PrintTo(const QueuedRow& r, std::ostream* os) {
  *os << r.account_id << " " << r.uid << " " << r.source_folder << " " << r.op_type << " "
      << r.imap_flag.value_or("-") << " " << (r.flag_add ? std::to_string(*r.flag_add) : "-") << " "
      << r.target_folder.value_or("-") << " " << (r.uidvalidity ? std::to_string(*r.uidvalidity) : "-");
}

class Changes : public ::testing::Test {
 protected:
  // Account a has an inbox, a trash named Корзина and an archive; account b has only an inbox,
  // which the delete tests use as the account without a trash. Each folder gets its own
  // uidvalidity, from 100 to 400, so a queued row shows which folder it came from.
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
    a = add_account("a@example.test");
    b = add_account("b@example.test");
    a_inbox = add_folder(a, "INBOX", "inbox", 100);
    a_trash = add_folder(a, "Корзина", "trash", 200);
    a_archive = add_folder(a, "Archive", "archive", 300);
    b_inbox = add_folder(b, "INBOX", "inbox", 400);
  }

  int64_t add_account(const std::string& email) {
    Account acc;
    acc.email = email;
    acc.provider = "custom";
    acc.auth_type = "password";
    acc.created_at = 1;
    return *insert_account(*db, acc);
  }
  int64_t add_folder(int64_t account, const std::string& name, const std::string& role, int64_t uidvalidity) {
    int64_t id = *upsert_folder(*db, account, name, role);
    // upsert_folder is given no uidvalidity here, so the value is written directly.
    exec(fmt::format("UPDATE folders SET uidvalidity = {} WHERE id = {}", uidvalidity, id));
    return id;
  }
  // A cached message with its search row; flags as the column holds them (NULL when absent).
  int64_t add_message(int64_t folder, int64_t uid, std::optional<std::string> flags = std::nullopt) {
    auto l = db->lock();
    l.prepare("INSERT INTO messages (folder_id, uid, flags) VALUES (?1, ?2, ?3)").bind(1, folder).bind(2, uid).bind(3, flags).run();
    // The search row reuses the message id as its rowid, so cached() can check that both rows are
    // removed together.
    int64_t id = l.last_insert_rowid();
    l.prepare("INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text) VALUES (?1, '', '', '', '', '')")
        .bind(1, id)
        .run();
    return id;
  }
  void exec(const std::string& sql) { db->lock().exec(sql); }
  int64_t scalar(const std::string& sql) { return test::scalar(*db, sql); }
  std::optional<std::string> flags_of(int64_t id) {
    auto l = db->lock();
    auto st = l.prepare("SELECT flags FROM messages WHERE id = ?1");
    st.bind(1, id);
    st.step_row();
    return st.opt_text(0);
  }
  std::optional<int64_t> snoozed_of(int64_t id) {
    auto l = db->lock();
    auto st = l.prepare("SELECT snoozed_until FROM messages WHERE id = ?1");
    st.bind(1, id);
    st.step_row();
    return st.opt_i64(0);
  }
  bool cached(int64_t id) {
    return scalar(fmt::format("SELECT COUNT(*) FROM messages WHERE id = {}", id)) == 1 &&
           scalar(fmt::format("SELECT COUNT(*) FROM messages_fts WHERE rowid = {}", id)) == 1;
  }
  // Reads rows in insertion order and requires each row to be pending, with no attempts and no
  // scheduled retry.
  std::vector<QueuedRow> queued() {
    std::vector<QueuedRow> out;
    auto l = db->lock();
    auto st = l.prepare(
        "SELECT account_id, uid, source_folder, op_type, imap_flag, flag_add, target_folder, uidvalidity, status,"
        " attempts, next_attempt FROM op_queue ORDER BY id");
    while (st.step()) {
      EXPECT_EQ(st.text(8), "pending");
      EXPECT_EQ(st.i64(9), 0);
      EXPECT_EQ(st.i64(10), 0);
      out.push_back({st.i64(0), st.i64(1), st.text(2), st.text(3), st.opt_text(4), st.opt_i64(5), st.opt_text(6),
                     st.opt_i64(7)});
    }
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  testing::FakeShell shell;
  int64_t a = 0, b = 0, a_inbox = 0, a_trash = 0, a_archive = 0, b_inbox = 0;
};

TEST_F(Changes, SetFlagsEditsTheListAndQueuesMirroredNames) {
  struct Case {
    std::optional<std::string> stored;
    std::string flag;
    bool value;
    std::string expected;
    std::optional<std::string> imap_flag;  // queued, or nothing queued
  };
  // Switching a flag off removes every copy of it, and switching on appends it only when absent.
  // Stored text that is not an array of strings counts as empty, so ["seen",1] plus answered
  // becomes ["answered"]. Of the names tried, only lower-case seen, flagged and answered map to
  // server flags and queue a row; the others change the list only.
  const std::vector<Case> cases = {
      {std::nullopt, "flagged", true, R"(["flagged"])", "\\Flagged"},
      {R"(["seen","flagged","seen"])", "seen", false, R"(["flagged"])", "\\Seen"},
      {R"(["seen"])", "seen", true, R"(["seen"])", "\\Seen"},  // unchanged, still queued
      {R"(["seen"])", "answered", true, R"(["seen","answered"])", "\\Answered"},
      {R"(["flagged","seen"])", "flagged", false, R"(["seen"])", "\\Flagged"},
      {"not json", "flagged", true, R"(["flagged"])", "\\Flagged"},
      {R"({"seen":1})", "seen", false, "[]", "\\Seen"},
      {R"(["seen",1])", "answered", true, R"(["answered"])", "\\Answered"},
      {R"(["seen"])", "important", true, R"(["seen","important"])", std::nullopt},
      {"[]", "", true, R"([""])", std::nullopt},
      {R"(["Seen"])", "seen", true, R"(["Seen","seen"])", "\\Seen"},  // names are case-sensitive
      {R"(["Seen"])", "Seen", false, "[]", std::nullopt},
      {R"(["снег"])", "срочно", true, R"(["снег","срочно"])", std::nullopt},
  };
  int64_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("NULL") + " " + c.flag + (c.value ? " on" : " off"));
    // Clearing the queue for each case leaves queued() with at most this case's row, and the
    // rising uid keeps the cases apart.
    exec("DELETE FROM op_queue");
    int64_t id = add_message(a_inbox, ++uid, c.stored);
    ASSERT_TRUE(messages_set_flags(*db, &shell, {id}, c.flag, c.value));
    EXPECT_EQ(flags_of(id), c.expected);
    std::vector<QueuedRow> want;
    // The row carries account a, the folder name INBOX with its uidvalidity 100, and flag_add 1 or
    // 0 for on or off.
    if (c.imap_flag) want.push_back({a, uid, "INBOX", "flag", c.imap_flag, c.value ? 1 : 0, std::nullopt, 100});
    EXPECT_EQ(queued(), want);
  }
}

TEST_F(Changes, SetFlagsTakesIdsInOrderAndSkipsUnknownOnes) {
  int64_t first = add_message(a_inbox, 7);
  int64_t second = add_message(b_inbox, 9, R"(["seen"])");
  // Ids are handled in the order given: a repeated id queues twice, and the unknown 999 is skipped
  // without failing the call.
  ASSERT_TRUE(messages_set_flags(*db, &shell, {second, 999, first, second}, "seen", true));
  EXPECT_EQ(flags_of(first), R"(["seen"])");
  EXPECT_EQ(flags_of(second), R"(["seen"])");
  // The message in b takes b's account and the uidvalidity 400 of b's inbox.
  const QueuedRow for_second{b, 9, "INBOX", "flag", "\\Seen", 1, std::nullopt, 400};
  const QueuedRow for_first{a, 7, "INBOX", "flag", "\\Seen", 1, std::nullopt, 100};
  EXPECT_EQ(queued(), (std::vector<QueuedRow>{for_second, for_first, for_second}));

  // An empty id list succeeds and queues nothing.
  ASSERT_TRUE(messages_set_flags(*db, &shell, {}, "seen", false));
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(Changes, SnoozeSetsOrEnds) {
  int64_t id = add_message(a_inbox, 1);
  int64_t other = add_message(a_inbox, 2);
  // Only known ids are updated, and 12345 matches nothing. A time of 0 or below clears the column
  // to NULL. Snoozing is local, so no row is ever queued.
  ASSERT_TRUE(messages_snooze(*db, {id, 12345}, 2000000000));
  EXPECT_EQ(snoozed_of(id), 2000000000);
  EXPECT_EQ(snoozed_of(other), std::nullopt);
  ASSERT_TRUE(messages_snooze(*db, {id}, 5));  // in the past: kept, reads as not snoozed
  EXPECT_EQ(snoozed_of(id), 5);
  for (int64_t ends : {0, -1}) {
    ASSERT_TRUE(messages_snooze(*db, {id}, 2000000000));
    ASSERT_TRUE(messages_snooze(*db, {id}, ends));
    EXPECT_EQ(snoozed_of(id), std::nullopt) << ends;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(Changes, MoveQueuesThenLeavesTheCache) {
  int64_t one = add_message(a_inbox, 5);
  int64_t two = add_message(a_trash, 6);
  // Each message queues a move that names its own source folder and uidvalidity and the target
  // folder by name; then its message and search rows leave the cache. The unknown 999 is skipped.
  ASSERT_TRUE(messages_move(*db, {one, 999, two}, a_archive));
  EXPECT_FALSE(cached(one));
  EXPECT_FALSE(cached(two));
  EXPECT_EQ(queued(), (std::vector<QueuedRow>{{a, 5, "INBOX", "move", std::nullopt, std::nullopt, "Archive", 100},
                                              {a, 6, "Корзина", "move", std::nullopt, std::nullopt, "Archive", 200}}));
}

TEST_F(Changes, MoveIsRefusedBeforeAnythingChanges) {
  int64_t mine = add_message(a_inbox, 5);
  int64_t theirs = add_message(b_inbox, 6);
  // Both refusals give the same not-found error, and neither message leaves the cache or queues a
  // row.
  const ErrorPayload not_found{"NOT_FOUND", "Папка не найдена"};
  // A folder that does not exist, and one of another account than a message: the queued row names
  // only the target, so it would reach a same-named folder of the message's own account.
  for (int64_t target : {int64_t{4242}, b_inbox}) {
    auto r = messages_move(*db, {mine, theirs}, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), not_found);
  }
  EXPECT_TRUE(cached(mine));
  EXPECT_TRUE(cached(theirs));
  EXPECT_TRUE(queued().empty());
  // Ids that match nothing are no reason to refuse.
  EXPECT_TRUE(messages_move(*db, {31337}, b_inbox));
}

TEST_F(Changes, MoveKeepsTheMessageWhenItsRowCannotBeQueued) {
  int64_t id = add_message(a_inbox, 5);
  // Without the queue table the insert fails, the call returns the database error and the message
  // stays cached, so a move never drops a message from the cache without its queued row.
  exec("DROP TABLE op_queue");
  auto r = messages_move(*db, {id}, a_archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ErrorPayload{"DB_ERROR", "Ошибка базы данных"}));
  EXPECT_TRUE(cached(id));
}

TEST_F(Changes, DeleteResolvesEachMessageByTheTable) {
  struct Case {
    const char* what;
    int64_t folder;
    bool expunge;
    std::string target;
  };
  // The message's location decides: a message already in the trash is expunged whichever way the
  // flag is set; one in an account with a trash goes there even when expunge is asked for; without
  // a trash, expunge gives __EXPUNGE__.
  const std::vector<Case> cases = {
      {"in the trash", a_trash, false, "__EXPUNGE__"},
      {"in the trash, expunge", a_trash, true, "__EXPUNGE__"},
      {"trash present", a_inbox, false, "Корзина"},
      {"trash present, expunge", a_archive, true, "Корзина"},
      {"no trash, expunge", b_inbox, true, "__EXPUNGE__"},
  };
  int64_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM op_queue");
    int64_t id = add_message(c.folder, ++uid);
    ASSERT_TRUE(messages_delete(*db, {id}, c.expunge));
    EXPECT_FALSE(cached(id));
    auto rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].op_type, "delete");
    EXPECT_EQ(rows[0].uid, uid);
    EXPECT_EQ(rows[0].target_folder, c.target);
    EXPECT_EQ(rows[0].imap_flag, std::nullopt);
    EXPECT_EQ(rows[0].flag_add, std::nullopt);
  }
}

TEST_F(Changes, DeleteWithoutTrashChangesNothingForAnyId) {
  int64_t mine = add_message(a_inbox, 1);
  int64_t in_trash = add_message(a_trash, 2);
  int64_t theirs = add_message(b_inbox, 3);
  // Account b has no trash and expunge is false, so the whole call is refused with
  // TRASH_NOT_FOUND, even for a's messages, which could be resolved; nothing changes.
  auto r = messages_delete(*db, {mine, in_trash, theirs}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ErrorPayload{"TRASH_NOT_FOUND", "Корзина не найдена на сервере"}));
  EXPECT_TRUE(cached(mine));
  EXPECT_TRUE(cached(in_trash));
  EXPECT_TRUE(cached(theirs));
  EXPECT_TRUE(queued().empty());

  // An empty list, or a list of only unknown ids, succeeds without queuing anything.
  ASSERT_TRUE(messages_delete(*db, {}, false));
  ASSERT_TRUE(messages_delete(*db, {4242}, false));
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace astel
