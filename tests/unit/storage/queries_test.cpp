/*
 * Tests the storage query functions over a freshly migrated database: accounts, folders, the
 * operation queue, trusted senders, contacts and the text helpers. The Queries fixture gives each
 * test its own temporary database and small shortcuts. Contacts adds collect, which runs one
 * ContactCollector under a held lock and calls collect then write, and get, which finds a contact
 * by its stored email. Stored emails are compared trimmed and lower-cased throughout.
 */
#include <gtest/gtest.h>

#include "storage/accounts.h"
#include "storage/contacts.h"
#include "storage/folders.h"
#include "storage/queue.h"
#include "storage/trusted_senders.h"
#include "support/sql_scalar.h"
#include "temp_db.h"
#include "util/text.h"
#include "util/time.h"

namespace astel {
namespace {

class Queries : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body when the database could not be made.
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
  }
  int64_t add_account(const std::string& email) { return test::add_account(*db, email); }
  void exec(const std::string& sql) { db->lock().exec(sql); }
  int64_t scalar(const std::string& sql) { return test::scalar(*db, sql); }
  // The list result is dereferenced unchecked, so a failed query would not be reported cleanly.
  std::vector<std::string> folder_names(int64_t account) {
    std::vector<std::string> out;
    auto folders = list_folders(*db, account);
    for (auto& f : *folders) out.push_back(f.name);
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
};

TEST_F(Queries, AccountsRoundTrip) {
  Account a{0, "me@x.ru", "Я", "yandex", "imap.yandex.ru", 993, "smtp.yandex.ru", 465, "oauth2", 123, std::nullopt, false};
  auto id = insert_account(*db, a);
  ASSERT_TRUE(id);
  // insert_account stores the placeholder keyring ref 'unused'. The real reference is set
  // afterwards, once the id is known.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE keyring_ref = 'unused'"), 1);
  ASSERT_TRUE(set_keyring_ref(*db, *id, "astel_oauth_me@x.ru"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE keyring_ref = 'astel_oauth_me@x.ru'"), 1);
  a.id = *id;
  auto got = get_account(*db, *id);
  ASSERT_TRUE(got && *got);
  // Reading back gives the same struct once the id is filled in. A missing id gives an empty
  // optional, not an error, and set_keyring_ref on a missing row succeeds doing nothing.
  EXPECT_EQ(**got, a);
  EXPECT_FALSE(*get_account(*db, 999));
  EXPECT_TRUE(set_keyring_ref(*db, 999, "x"));  // no row: no error

  int64_t before = unix_now();
  // An empty first argument still stamps last_sync_at with the current time.
  ASSERT_TRUE(save_sync_progress(*db, {}, *id));
  auto synced = **get_account(*db, *id);
  ASSERT_TRUE(synced.last_sync_at);
  EXPECT_GE(*synced.last_sync_at, before);

  // Inserting the same account a second time fails with a Database error.
  auto dup = insert_account(*db, a);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::Database);
  int64_t second = add_account("b@x");
  auto all = *list_accounts(*db);
  // The two accounts come back in the order they were inserted.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, *id);
  EXPECT_EQ(all[1].id, second);
}

TEST_F(Queries, FolderListIsBinaryOrdered) {
  int64_t acc = add_account("a@x");
  for (const char* n : {"archive", "INBOX", "Sent", "Архив"}) ASSERT_TRUE(upsert_folder(*db, acc, n, std::nullopt));
  // Names sort by bytes: upper-case ASCII comes before lower-case, and Cyrillic UTF-8 comes after
  // all ASCII.
  EXPECT_EQ(folder_names(acc), (std::vector<std::string>{"INBOX", "Sent", "archive", "Архив"}));
  EXPECT_FALSE(*get_folder(*db, 999));
}

TEST_F(Queries, UpsertFolderKeepsStateAndReplacesRole) {
  int64_t acc = add_account("a@x");
  // Upserting an existing account and name keeps its id and sync state and replaces the role,
  // clearing it on nullopt. A new folder starts with no uidvalidity, last_seen_uid 0 and
  // incomplete history.
  int64_t id = *upsert_folder(*db, acc, "INBOX", std::string("inbox"));
  exec("UPDATE folders SET uidvalidity = 5, last_seen_uid = 40, history_complete = 1");
  EXPECT_EQ(*upsert_folder(*db, acc, "INBOX", std::string("archive")), id);
  EXPECT_EQ(**get_folder(*db, id), (Folder{id, acc, "INBOX", "archive", 5, 40, true}));
  EXPECT_EQ(*upsert_folder(*db, acc, "INBOX", std::nullopt), id);
  EXPECT_FALSE((*get_folder(*db, id))->role);
  auto fresh = **get_folder(*db, *upsert_folder(*db, acc, "New", std::string("sent")));
  EXPECT_EQ(fresh.uidvalidity, std::nullopt);
  EXPECT_EQ(fresh.last_seen_uid, 0);
  EXPECT_FALSE(fresh.history_complete);
  ASSERT_TRUE(set_history_complete(*db, fresh.id, true));
  EXPECT_TRUE((*get_folder(*db, fresh.id))->history_complete);
  ASSERT_TRUE(set_history_complete(*db, fresh.id, false));
  EXPECT_FALSE((*get_folder(*db, fresh.id))->history_complete);
}

TEST_F(Queries, FolderByRolePrefersSelectedThenMostMailThenNewest) {
  int64_t acc = add_account("a@x");
  int64_t other = add_account("b@x");
  exec(fmt::format(
      "INSERT INTO folders (id, account_id, name, role, uidvalidity, last_seen_uid) VALUES"
      " (1, {0}, 'Sent A', 'sent', 9, 0), (2, {0}, 'Sent B', 'sent', NULL, 0),"
      " (3, {0}, 'Trash A', 'trash', 1, 10), (4, {0}, 'Trash B', 'trash', 1, 500), (5, {0}, 'Trash C', 'trash', 1, 10),"
      " (6, {0}, 'Arc 1', 'archive', 1, 7), (7, {0}, 'Arc 2', 'archive', 1, 7),"
      " (8, {1}, 'Sent', 'sent', 1, 1000), (9, {0}, 'Spam', 'Spam', 1, 1)",
      acc, other));
  struct Case {
    const char* role;
    std::optional<int64_t> id;
  } cases[] = {{"sent", 1}, {"trash", 4}, {"archive", 7}, {"spam", std::nullopt}, {"drafts", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    // Among this account's folders with exactly this role, the one with a uidvalidity wins (sent:
    // 1 over 2), then the higher last_seen_uid (trash: 4 with 500), then the higher id (archive: 7
    // on a tie at 7). 'Spam' does not match 'spam', and the other account's folder 8 is ignored
    // despite its 1000.
    auto f = folder_by_role(*db, acc, c.role);
    ASSERT_TRUE(f);
    // No match gives an empty optional inside a success result.
    EXPECT_EQ(*f ? std::optional<int64_t>((*f)->id) : std::nullopt, c.id);
  }
}

TEST_F(Queries, PruneFoldersDropsUnlistedOfThatAccountOnly) {
  int64_t acc = add_account("a@x");
  int64_t other = add_account("b@x");
  for (const char* n : {"INBOX", "Sent", "Old", "Junk"}) upsert_folder(*db, acc, n, std::nullopt);
  for (const char* n : {"INBOX", "Old"}) upsert_folder(*db, other, n, std::nullopt);
  int64_t old_id = scalar(fmt::format("SELECT id FROM folders WHERE account_id = {} AND name = 'Old'", acc));
  exec(fmt::format("INSERT INTO messages (id, folder_id, uid) VALUES (1, {}, 1)", old_id));
  exec("INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text) VALUES (1, 's', '', '', '', '')");
  exec("INSERT INTO message_bodies (message_id, text_plain) VALUES (1, 'b')");

  // An empty keep-list removes nothing at all. With a list, the account's unlisted folders go and
  // the count removed is returned, here 2.
  EXPECT_EQ(*prune_folders(*db, acc, {}), 0);
  EXPECT_EQ(folder_names(acc).size(), 4u);
  EXPECT_EQ(*prune_folders(*db, acc, {"INBOX", "Sent"}), 2);
  EXPECT_EQ(folder_names(acc), (std::vector<std::string>{"INBOX", "Sent"}));
  EXPECT_EQ(folder_names(other), (std::vector<std::string>{"INBOX", "Old"}));
  // Deleting Old takes its message and body with it, but leaves the search row, which nothing in
  // the schema ties to messages.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_bodies"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 1);
}

TEST_F(Queries, AccountRemovalCascadesButKeepsQueueAndSearchRows) {
  int64_t acc = add_account("a@x");
  int64_t folder = *upsert_folder(*db, acc, "INBOX", std::string("inbox"));
  exec(fmt::format("INSERT INTO messages (id, folder_id, uid) VALUES (1, {}, 1)", folder));
  exec("INSERT INTO attachments (message_id) VALUES (1)");
  exec(fmt::format("INSERT INTO outbox (account_id, raw_mime, send_after, created_at) VALUES ({}, x'7b7d', 0, 0)", acc));
  exec("INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text) VALUES (1, '', '', '', '', '')");
  ASSERT_TRUE(enqueue_op(*db, QueuedOp{acc, 1, "INBOX", "delete", std::nullopt, std::nullopt, std::string(kExpungeTarget), 5}));
  // Deleting the account cascades to its folders, messages, attachments and outbox rows, while its
  // queue row and search row stay.
  exec(fmt::format("DELETE FROM accounts WHERE id = {}", acc));
  for (const char* t : {"folders", "messages", "attachments", "outbox"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 1);
}

TEST_F(Queries, EnqueueWritesADueRow) {
  int64_t before = unix_now();
  // QueuedOp fields follow the columns in order: account, uid, source folder, op type, flag,
  // flag_add, target folder, uidvalidity. A new row is pending, has no attempts or error, has
  // next_attempt 0 so it is due at once, and has created_at now. Absent optionals are stored as
  // NULL.
  ASSERT_TRUE(enqueue_op(*db, QueuedOp{7, 42, "INBOX", "flag", std::string("\\Flagged"), true, std::nullopt, 99}));
  ASSERT_TRUE(enqueue_op(*db, QueuedOp{7, 43, "INBOX", "move", std::nullopt, std::nullopt, std::string("Archive"), std::nullopt}));
  auto l = db->lock();
  auto st = l.prepare(
      "SELECT account_id, uid, source_folder, op_type, imap_flag, flag_add, target_folder, uidvalidity, status,"
      " attempts, next_attempt, created_at, last_error FROM op_queue ORDER BY id");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), 7);
  EXPECT_EQ(st.text(4), "\\Flagged");
  EXPECT_EQ(st.i64(5), 1);
  EXPECT_TRUE(st.is_null(6));
  EXPECT_EQ(st.i64(7), 99);
  EXPECT_EQ(st.text(8), "pending");
  EXPECT_EQ(st.i64(9), 0);
  EXPECT_EQ(st.i64(10), 0);
  EXPECT_GE(st.i64(11), before);
  EXPECT_TRUE(st.is_null(12));
  ASSERT_TRUE(st.step());
  EXPECT_TRUE(st.is_null(4));
  EXPECT_TRUE(st.is_null(5));
  EXPECT_EQ(st.text(6), "Archive");
  EXPECT_TRUE(st.is_null(7));
}

TEST_F(Queries, TrustedSendersAreNormalised) {
  // Adding trims Unicode whitespace and lower-cases first. A second add of the same address keeps
  // the existing row and its created_at, so 5 stays.
  ASSERT_TRUE(add_trusted_sender(*db, "  Boss@Example.COM \t"));
  int64_t first = scalar("SELECT created_at FROM trusted_senders WHERE email = 'boss@example.com'");
  exec("UPDATE trusted_senders SET created_at = 5");
  ASSERT_TRUE(add_trusted_sender(*db, "boss@example.com"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM trusted_senders"), 1);
  EXPECT_EQ(scalar("SELECT created_at FROM trusted_senders"), 5);
  EXPECT_GT(first, 5);
  // Lookup and removal normalise the same way. Removing an unknown address succeeds, and an
  // all-blank address is stored as ''.
  EXPECT_TRUE(*is_trusted_sender(*db, "BOSS@example.com "));
  ASSERT_TRUE(add_trusted_sender(*db, "  Шеф@Почта.РФ"));
  EXPECT_TRUE(*is_trusted_sender(*db, "шеф@почта.рф"));
  ASSERT_TRUE(remove_trusted_sender(*db, " BOSS@EXAMPLE.com"));
  ASSERT_TRUE(remove_trusted_sender(*db, "nobody@x"));
  EXPECT_FALSE(*is_trusted_sender(*db, "boss@example.com"));
  ASSERT_TRUE(add_trusted_sender(*db, "   "));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM trusted_senders WHERE email = ''"), 1);
}

class Contacts : public Queries {
 protected:
  // Each call uses its own collector, so each sighting is written on its own. Addresses in own are
  // skipped.
  void collect(const std::string& addr, std::optional<std::string> name, int64_t at,
               std::set<std::string, std::less<>> own = {}) {
    auto l = db->lock();
    ContactCollector contacts(l);
    contacts.collect(addr, name, at, own);
    contacts.write();
  }
  // When no stored email matches exactly, get fails the test and returns an empty Contact.
  Contact get(const std::string& email) {
    auto all = list_contacts(*db);
    for (auto& c : *all) {
      if (c.email == email) return c;
    }
    ADD_FAILURE() << "no contact " << email;
    return {};
  }
};

TEST_F(Contacts, CollectingCountsAndKeepsTheNewestDate) {
  // Three sightings merge into one row. times_seen is 3. last_seen_at is the highest time, 300,
  // not the last written. The first trimmed name stays. created_at is the first sighting's 100,
  // and updated_at is the last write's 200.
  collect(" Ann@X.ru ", std::string("  Ann  "), 100);
  collect("ann@x.ru", std::nullopt, 300);
  collect("ANN@x.ru", std::string("Other"), 200);
  Contact c = get("ann@x.ru");
  EXPECT_EQ(c.times_seen, 3);
  EXPECT_EQ(c.last_seen_at, 300);
  EXPECT_EQ(c.name, "Ann");
  EXPECT_EQ(c.source, "auto");
  EXPECT_FALSE(c.name_locked);
  EXPECT_EQ(scalar("SELECT created_at FROM contacts"), 100);
  EXPECT_EQ(scalar("SELECT updated_at FROM contacts"), 200);
}

// Gathered in one collector, sightings leave the rows that writing them one at a time leaves.
TEST_F(Contacts, OneCollectorLeavesWhatOneAtATimeLeaves) {
  struct Sighting {
    std::string address;
    std::optional<std::string> name;
    int64_t at;
  };
  const std::vector<Sighting> sightings = {
      {"ann@x.ru", std::nullopt, 100}, {"Bob@x.ru", std::string("Bob"), 50}, {" ANN@x.ru", std::string("Ann"), 300},
      {"ann@x.ru", std::string("Other"), 200}, {"null@x", std::nullopt, 7}, {"named@x", std::string("New"), 9},
      {"bob@x.ru", std::nullopt, 40}, {"empty@x", std::nullopt, 3}, {"me@home.org", std::nullopt, 1},
  };
  const std::string seed =
      "INSERT INTO contacts (email, name, name_locked, times_seen, last_seen_at, created_at, updated_at) VALUES"
      " ('named@x', 'Old', 0, 2, 500, 1, 1), ('empty@x', '', 0, 1, NULL, 1, 1)";
  const OwnAddresses own = {"me@home.org"};
  // Ids compared by their order only: an upsert that meets an existing row may use up an id.
  auto rows = [&] {
    std::vector<std::string> out;
    const auto all = list_contacts(*db);
    for (const auto& c : *all) {
      const int64_t rank = scalar(fmt::format("SELECT COUNT(*) FROM contacts WHERE id < {}", c.id));
      out.push_back(fmt::format("{} {} {} {} {} created {} updated {}", rank, c.email, c.name.value_or("<null>"),
                                c.times_seen, c.last_seen_at.value_or(-1),
                                scalar(fmt::format("SELECT created_at FROM contacts WHERE id = {}", c.id)),
                                scalar(fmt::format("SELECT updated_at FROM contacts WHERE id = {}", c.id))));
    }
    return out;
  };
  // The same seed and sightings go through nine one-sighting collectors, then through one
  // collector that gathers all nine before a single write, and every field must come out the same.
  exec(seed);
  for (const auto& s : sightings) collect(s.address, s.name, s.at, own);
  const auto one_at_a_time = rows();
  exec("DELETE FROM contacts; DELETE FROM sqlite_sequence WHERE name = 'contacts'");
  exec(seed);
  {
    auto l = db->lock();
    ContactCollector contacts(l);
    for (const auto& s : sightings) contacts.collect(s.address, s.name, s.at, own);
    contacts.write();
  }
  EXPECT_EQ(rows(), one_at_a_time);
  EXPECT_EQ(get("ann@x.ru").times_seen, 3);
  EXPECT_EQ(get("ann@x.ru").name, "Ann");
  EXPECT_EQ(get("bob@x.ru").last_seen_at, 50);
}

TEST_F(Contacts, CollectingFillsOnlyAMissingUnlockedName) {
  // A collected name is used only when the stored name is NULL or empty and name_locked is 0. A
  // name of only spaces is stored as NULL.
  exec("INSERT INTO contacts (email, name, name_locked, times_seen, created_at, updated_at) VALUES"
       " ('empty@x', '', 0, 1, 0, 0), ('null@x', NULL, 0, 1, 0, 0), ('locked@x', '', 1, 1, 0, 0),"
       " ('named@x', 'Old', 0, 1, 0, 0)");
  for (const char* e : {"empty@x", "null@x", "locked@x", "named@x"}) collect(e, std::string("New"), 10);
  EXPECT_EQ(get("empty@x").name, "New");
  EXPECT_EQ(get("null@x").name, "New");
  EXPECT_EQ(get("locked@x").name, "");
  EXPECT_EQ(get("named@x").name, "Old");
  collect("blank@x", std::string("   "), 10);
  EXPECT_EQ(get("blank@x").name, std::nullopt);
}

TEST_F(Contacts, CollectingSkipsNonAddressesAndOwnAddresses) {
  // An address without '@', a blank one, an empty one, and an own address matched after trimming
  // and lower-casing all leave no row.
  collect("no-at-sign", std::nullopt, 1);
  collect("   ", std::nullopt, 1);
  collect("", std::nullopt, 1);
  collect(" ME@Home.org", std::nullopt, 1, {"me@home.org"});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), 0);
}

TEST_F(Contacts, ManualSaveLocksAndReplaces) {
  collect("ann@x.ru", std::string("Ann"), 100);
  collect("ann@x.ru", std::string("Ann"), 150);
  exec("UPDATE contacts SET note = 'old note'");
  // A manual save finds the collected row through the normalised email and keeps its id, counts,
  // last_seen_at and created_at. It marks the row manual and locked, replaces the name and note
  // (nullopt clears the old note) and sets updated_at to 999.
  auto id = upsert_manual_contact(*db, " Ann@X.ru", std::string("Анна"), std::nullopt, 999);
  ASSERT_TRUE(id);
  Contact c = get("ann@x.ru");
  EXPECT_EQ(c.id, *id);
  EXPECT_EQ(c.source, "manual");
  EXPECT_TRUE(c.name_locked);
  EXPECT_EQ(c.name, "Анна");
  EXPECT_EQ(c.note, std::nullopt);
  EXPECT_EQ(c.times_seen, 2);
  EXPECT_EQ(c.last_seen_at, 150);
  EXPECT_EQ(scalar("SELECT created_at FROM contacts"), 100);
  EXPECT_EQ(scalar("SELECT updated_at FROM contacts"), 999);
  // Later collection changes neither the manual source nor the locked name.
  collect("ann@x.ru", std::string("Other"), 200);
  EXPECT_EQ(get("ann@x.ru").source, "manual");
  EXPECT_EQ(get("ann@x.ru").name, "Анна");
  // A new manual contact keeps its name untrimmed and starts with no sightings.
  auto fresh = upsert_manual_contact(*db, "new@x", std::string(" spaced "), std::string("n"), 5);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *id);
  EXPECT_EQ(get("new@x").name, " spaced ");
  EXPECT_EQ(get("new@x").times_seen, 0);
  EXPECT_EQ(get("new@x").last_seen_at, std::nullopt);
}

TEST_F(Contacts, ListOrder) {
  exec("INSERT INTO contacts (email, name, times_seen, last_seen_at, created_at, updated_at) VALUES"
       " ('old5@x', NULL, 5, 1, 0, 0), ('new2@x', NULL, 2, 900, 0, 0), ('never@x', NULL, 2, NULL, 0, 0),"
       " ('b@x', 'bob', 2, 500, 0, 0), ('a@x', 'Alice', 2, 500, 0, 0), ('c@x', NULL, 2, 500, 0, 0),"
       " ('z@x', 'Яна', 2, 500, 0, 0), ('y@x', 'юля', 2, 500, 0, 0)");
  std::vector<std::string> emails;
  auto all = list_contacts(*db);
  // The order is times_seen descending, then last_seen_at descending with NULL last, then name
  // with ASCII case ignored. The nameless c@x lands after bob and before the Cyrillic names.
  for (auto& c : *all) emails.push_back(c.email);
  // NOCASE folds ASCII only: "Яна" (upper-case Cyrillic) sorts before "юля".
  EXPECT_EQ(emails, (std::vector<std::string>{"old5@x", "new2@x", "a@x", "b@x", "c@x", "z@x", "y@x", "never@x"}));
}

TEST(Text, TrimAndLowerAreUnicode) {
  struct Case {
    const char* in;
    const char* trimmed;
    const char* lowered;
  } cases[] = {
      {"  A@B.C  ", "A@B.C", "  a@b.c  "},
      {"\xC2\xA0\xE2\x80\x83Шеф@Х\xE3\x80\x80", "Шеф@Х", "\xC2\xA0\xE2\x80\x83шеф@х\xE3\x80\x80"},
      {"", "", ""},
      {" \t\n", "", " \t\n"},
      {"ÀÉÎ", "ÀÉÎ", "àéî"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Multibyte Unicode spaces are trimmed at both ends. to_lower folds Cyrillic and accented
    // Latin letters and leaves every space untouched.
    EXPECT_EQ(trim_whitespace(c.in), c.trimmed);
    EXPECT_EQ(to_lower(c.in), c.lowered);
  }
  // A stray 0xFF byte at each end is not whitespace, so the text comes back unchanged.
  EXPECT_EQ(trim_whitespace("\xff  x \xff"), "\xff  x \xff");
}

}  // namespace
}  // namespace astel
