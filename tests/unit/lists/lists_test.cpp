// Folder and message lists over a small hand-made cache, and paging over a generated one.
#include <algorithm>
#include <functional>
#include <tuple>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/folders.h"
#include "commands/messages.h"
#include "storage/message_lists.h"
#include "storage/database.h"
#include "unit/storage/temp_db.h"

namespace astel {
namespace {

// Fixed clock that is passed to the view queries as the current time, so which rows count as
// snoozed does not depend on when the test runs.
constexpr int64_t kNow = 1'700'000'000;

// One message row to insert. The key is stored as the subject and lets a returned row id be mapped
// back to a name; a missing date or flags becomes NULL, and snoozed fills snoozed_until.
struct Msg {
  const char* key;  // name used by the expectations
  const char* folder;
  std::optional<int64_t> date;
  std::optional<std::string> flags;
  bool attachments = false;
  std::optional<int64_t> snoozed;
};

// Fixture with a fresh database holding two accounts and nine folders. folder_ids maps the short
// folder keys used by the tests to row ids, and ids maps inserted message ids back to their keys.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    // If the database could not be made, the fatal assertion ends SetUp and the test body does not
    // run.
    ASSERT_TRUE(db);
    // Two accounts let the tests check that per-account queries leave out account 2, which owns
    // only in2.
    exec("INSERT INTO accounts (id, email, provider, auth_type, keyring_ref, created_at) VALUES"
         " (1, 'a@x.test', 'other', 'password', 'r', 0), (2, 'b@y.test', 'other', 'password', 'r', 0)");
    // Each tuple holds key, account, folder name and role. plain1 gets a NULL role, and the names
    // mix upper case, lower case and Cyrillic for the byte-order test.
    const std::vector<std::tuple<const char*, int64_t, const char*, std::optional<std::string>>> folders = {
        {"in1", 1, "INBOX", "inbox"},   {"spam1", 1, "Spam", "spam"},   {"trash1", 1, "Trash", "trash"},
        {"sent1", 1, "Sent", "sent"},   {"arch1", 1, "Archive", "archive"}, {"all1", 1, "All", "all"},
        {"plain1", 1, "Заметки", {}},   {"drafts1", 1, "drafts", "drafts"}, {"in2", 2, "INBOX", "inbox"},
    };
    for (const auto& [key, acc, name, role] : folders) {
      // The lock is taken for one folder and released at the end of each pass.
      auto st = db->lock();
      auto s = st.prepare("INSERT INTO folders (account_id, name, role) VALUES (?1, ?2, ?3) RETURNING id");
      s.bind(1, acc).bind(2, name).bind(3, role);
      s.step_row();
      folder_ids[key] = s.i64(0);
    }
  }

  void exec(const std::string& sql) { db->lock().exec(sql); }

  // Inserts the messages in order and records each returned id. Uids come from next_uid, so they
  // stay distinct across every call within one test.
  void add(const std::vector<Msg>& msgs) {
    for (const auto& m : msgs) {
      auto l = db->lock();
      auto s = l.prepare(
          "INSERT INTO messages (folder_id, uid, subject, date_utc, flags, has_attachments, snoozed_until)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
      // at() throws for an unknown folder key instead of quietly inserting id 0.
      s.bind(1, folder_ids.at(m.folder)).bind(2, next_uid++).bind(3, m.key).bind(4, m.date).bind(5, m.flags);
      s.bind(6, m.attachments).bind(7, m.snoozed);
      s.step_row();
      ids[s.i64(0)] = m.key;
    }
  }

  // Turns a result into keys in list order. On an error it records a failure with the displayed
  // error and returns an empty list. at() throws for an id that was not inserted through add.
  std::vector<std::string> keys(const Result<std::vector<MessageSummary>>& r) {
    EXPECT_TRUE(r) << (r ? "" : app_error_display(r.error()));
    std::vector<std::string> out;
    if (r)
      for (const auto& m : *r) out.push_back(ids.at(m.id));
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  std::map<std::string, int64_t> folder_ids;
  std::map<int64_t, std::string> ids;
  int64_t next_uid = 1;
};

using Keys = std::vector<std::string>;

TEST_F(Lists, ViewsSelectAndOrder) {
  // Unified keeps inbox rows of both accounts whose snoozed_until is NULL or not after kNow,
  // newest first: -10, -20, -50, -100, -1000, then the undated row. Spam, archive and snooze_next
  // (kNow + 1) drop out.
  add({
      {"new", "in1", kNow - 10, R"(["seen"])"},
      {"old", "in1", kNow - 1000, {}},
      {"other_acc", "in2", kNow - 100, "[]", true},
      {"undated", "in1", {}, R"(["flagged"])"},
      {"spam_unread", "spam1", kNow - 5, {}, true},
      {"snooze_now", "in1", kNow - 20, {}, false, kNow},           // over at this very second
      {"snooze_next", "in2", kNow - 30, {}, true, kNow + 1},        // still snoozed
      {"snooze_later", "arch1", kNow - 40, {}, false, kNow + 500},  // snoozed outside the inbox
      {"snooze_past", "in2", kNow - 50, R"(["answered","seen"])", false, kNow - 3600},
  });
  // Unread also drops new and snooze_past, whose flags hold "seen". WithAttachments keeps only
  // other_acc, because the other two rows with attachments are in spam or still snoozed. Snoozed
  // takes rows with snoozed_until after kNow from any folder, archive included.
  struct Case {
    MessageView view;
    Keys expected;
  } cases[] = {
      {MessageView::Unified, {"new", "snooze_now", "snooze_past", "other_acc", "old", "undated"}},
      {MessageView::Unread, {"snooze_now", "other_acc", "old", "undated"}},
      {MessageView::WithAttachments, {"other_acc"}},
      {MessageView::Snoozed, {"snooze_next", "snooze_later"}},
  };
  for (const auto& c : cases) {
    // The streamed number names the failing view.
    EXPECT_EQ(keys(message_view_page(*db, c.view, 0, 100, kNow)), c.expected) << static_cast<int>(c.view);
  }
  // A folder's own list shows its snoozed mail; NULL dates come last.
  EXPECT_EQ(keys(messages_list(*db, folder_ids["in1"], 0, 100)), (Keys{"new", "snooze_now", "old", "undated"}));
  // A folder's own list does not filter by snooze, so snooze_next leads in2 with the newest date.
  EXPECT_EQ(keys(messages_list(*db, folder_ids["in2"], 0, 100)), (Keys{"snooze_next", "snooze_past", "other_acc"}));
}

TEST_F(Lists, PagingEdges) {
  // All three rows are dated, in in1 and unsnoozed, so the folder list and the unified view must
  // agree on every case.
  add({{"a", "in1", 30}, {"b", "in1", 20}, {"c", "in1", 10}});
  const auto in1 = folder_ids["in1"];
  struct Case {
    // The cases are: a zero limit, an offset at or far past the end, and the largest uint32 limit,
    // which must still return just the rest.
    uint32_t offset, limit;
    Keys expected;
  } cases[] = {
      {0, 0, {}}, {3, 10, {}}, {1000000, 5, {}}, {0, 2, {"a", "b"}}, {1, 1, {"b"}}, {2, 4294967295u, {"c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(messages_list(*db, in1, c.offset, c.limit)), c.expected) << c.offset << "/" << c.limit;
    EXPECT_EQ(keys(message_view_page(*db, MessageView::Unified, c.offset, c.limit, kNow)), c.expected);
  }
  // A folder id that no row uses yields an empty list, not an error.
  EXPECT_EQ(keys(messages_list(*db, 999, 0, 10)), Keys{});
}

// Dates repeat (seven values, some missing) across two inbox folders, so page boundaries fall inside
// runs of equal dates: the pages of every list must join up to exactly its one-page answer.
TEST_F(Lists, PagesCoverEveryRowOnceThroughEqualDates) {
  // Mirror of each inserted row, so that each list's expected members can be computed here.
  struct Gen {
    int64_t id;
    std::string folder;
    std::optional<int64_t> date;
    bool seen, attachments, snoozed;
  };
  std::vector<Gen> gen;
  {
    auto l = db->lock();
    // All 2500 inserts run in one transaction under one lock.
    l.exec("BEGIN");
    for (int i = 1; i <= 2500; ++i) {
      // Multiples of 5 go to in2 before 17 is checked, so 85 lands in in2 and 17 in arch1, dated
      // 1000 + 17 % 7 = 1003. For i = 55 the row is in in2 and undated (55 % 11 == 0), not seen,
      // with no attachments and not snoozed.
      Gen g{0, i % 5 == 0 ? "in2" : (i % 17 == 0 ? "arch1" : "in1"),
            i % 11 == 0 ? std::nullopt : std::optional<int64_t>(1000 + i % 7), i % 3 == 0, i % 4 == 0, i % 13 == 0};
      auto s = l.prepare(
          "INSERT INTO messages (folder_id, uid, date_utc, flags, has_attachments, snoozed_until)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id");
      s.bind(1, folder_ids[g.folder]).bind(2, i).bind(3, g.date);
      s.bind(4, g.seen ? std::optional<std::string>(R"(["seen"])") : std::nullopt).bind(5, g.attachments);
      // kNow + 100 lies after kNow, so these rows leave the three views but stay in the folder
      // list, whose predicate ignores snoozed.
      s.bind(6, g.snoozed ? std::optional<int64_t>(kNow + 100) : std::nullopt);
      s.step_row();
      g.id = s.i64(0);
      gen.push_back(g);
    }
    l.exec("COMMIT");
  }
  using Fetch = std::function<Result<std::vector<MessageSummary>>(uint32_t, uint32_t)>;
  using Want = std::function<bool(const Gen&)>;
  // A row is in the inbox views when it sits in either account's INBOX and is not snoozed.
  auto inbox = [](const Gen& g) { return (g.folder == "in1" || g.folder == "in2") && !g.snoozed; };
  const std::vector<std::tuple<const char*, Fetch, Want>> lists = {
      {"folder", [&](uint32_t o, uint32_t n) { return messages_list(*db, folder_ids["in1"], o, n); },
       [](const Gen& g) { return g.folder == "in1"; }},
      {"unified", [&](uint32_t o, uint32_t n) { return message_view_page(*db, MessageView::Unified, o, n, kNow); },
       inbox},
      {"unread", [&](uint32_t o, uint32_t n) { return message_view_page(*db, MessageView::Unread, o, n, kNow); },
       [&](const Gen& g) { return inbox(g) && !g.seen; }},
      {"attachments",
       [&](uint32_t o, uint32_t n) { return message_view_page(*db, MessageView::WithAttachments, o, n, kNow); },
       [&](const Gen& g) { return inbox(g) && g.attachments; }},
  };
  for (const auto& [label, fetch, want] : lists) {
    SCOPED_TRACE(label);
    std::set<int64_t> expected;
    for (const auto& g : gen)
      if (want(g)) expected.insert(g.id);
    // The largest limit fetches the whole list as one page, and its order is the reference the
    // pages must reproduce.
    auto whole = fetch(0, 4294967295u);
    ASSERT_TRUE(whole);
    std::vector<int64_t> whole_ids;
    for (const auto& m : *whole) whole_ids.push_back(m.id);
    // Equal sets plus equal sizes show that each expected row appears exactly once.
    EXPECT_EQ(std::set<int64_t>(whole_ids.begin(), whole_ids.end()), expected);
    EXPECT_EQ(whole_ids.size(), expected.size());
    // Newest first, undated last.
    for (size_t i = 1; i < whole->size(); ++i) {
      const auto& a = (*whole)[i - 1].date_utc;
      const auto& b = (*whole)[i].date_utc;
      // A dated row may never follow an undated one, and dates never rise.
      EXPECT_TRUE(!b || (a && *a >= *b)) << i;
    }
    // The paged ids must equal whole_ids in order, so rows with equal dates need the same order on
    // every call. Otherwise a row could show on two pages or on none.
    for (uint32_t size : {7u, 97u, 300u}) {
      std::vector<int64_t> paged;
      for (uint32_t off = 0;; off += size) {
        auto page = fetch(off, size);
        ASSERT_TRUE(page);
        ASSERT_LE(page->size(), size);
        // An empty page ends the walk; ASSERT_LE above catches a page longer than its limit.
        if (page->empty()) break;
        for (const auto& m : *page) paged.push_back(m.id);
      }
      EXPECT_EQ(paged, whole_ids) << "pages of " << size;
    }
  }
}

TEST_F(Lists, UnreadCountsPerFolder) {
  // For account 1, in1 counts 2 (NULL and "[]" flags), because "seen" and "SEEN" both count as
  // read. arch1 counts 1 of its 2 rows. spam1 and trash1 hold unread mail yet get no entry, and
  // in2 belongs to account 2.
  add({
      {"null_flags", "in1", 1, {}},           {"empty_flags", "in1", 2, "[]"},
      {"read", "in1", 3, R"(["answered","seen"])"}, {"upper", "in1", 4, R"(["SEEN"])"},
      {"spam", "spam1", 5, {}},               {"trash", "trash1", 6, {}},
      {"sent", "sent1", 7, "[]"},             {"arch", "arch1", 8, {}},
      {"all", "all1", 9, {}},                 {"norole", "plain1", 10, {}},
      {"drafts", "drafts1", 11, {}},          {"other_account", "in2", 12, {}},
      {"read_arch", "arch1", 13, R"(["seen"])"},
  });
  auto r = folders_unread_counts(*db, 1);
  ASSERT_TRUE(r);
  std::map<int64_t, int64_t> got(r->begin(), r->end());
  std::map<int64_t, int64_t> want = {{folder_ids["in1"], 2},    {folder_ids["sent1"], 1}, {folder_ids["arch1"], 1},
                                     {folder_ids["all1"], 1},   {folder_ids["plain1"], 1},
                                     {folder_ids["drafts1"], 1}};
  EXPECT_EQ(got, want);
  // The size check catches a folder reported twice, which the map would collapse into one entry.
  EXPECT_EQ(r->size(), want.size());
  // An unknown account yields an empty list rather than an error.
  EXPECT_TRUE(folders_unread_counts(*db, 42)->empty());
}

TEST_F(Lists, FolderNamesInByteOrder) {
  auto r = folders_list(*db, 1);
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& f : *r) names.push_back(f.name);
  // Upper-case ASCII sorts before lower case, so "drafts" follows "Trash", and the Cyrillic name's
  // UTF-8 bytes sort after all ASCII. Only account 1's eight folders appear.
  EXPECT_EQ(names, (std::vector<std::string>{"All", "Archive", "INBOX", "Sent", "Spam", "Trash", "drafts", "Заметки"}));
  EXPECT_TRUE(folders_list(*db, 42)->empty());
}

TEST_F(Lists, DatabaseFailureIsAnError) {
  // Dropping messages makes every query that reads it fail at run time, and that failure must come
  // back as a Database error rather than an empty list.
  exec("DROP TABLE attachments; DROP TABLE message_bodies; DROP TABLE messages");
  auto r = messages_list(*db, folder_ids["in1"], 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  // folders_unread_counts also reads messages, so it must fail too.
  EXPECT_FALSE(folders_unread_counts(*db, 1));
}

}  // namespace
}  // namespace astel
