// The address-book commands and the rebuild from cached headers, on a real database.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../storage/temp_db.h"
#include "commands/contacts.h"
#include "core/contacts/contacts.h"
#include "storage/contacts.h"
#include "storage/folders.h"
#include "unit/util/log_capture.h"
#include "util/time.h"

namespace astel {
namespace {

// Header fields of one cached message. An empty optional stands for a header the message lacks; a
// missing date is expected to be collected as the current time.
struct Msg {
  std::optional<std::string> from_addr, from_name, to, cc;
  std::optional<int64_t> date;
};

class AddressBook : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
    account = test::add_account(*db, "Me@Example.org");
    folder = *upsert_folder(*db, account, "INBOX", std::string("inbox"));
  }
  // The uid is incremented on every call, so each inserted row gets a new uid in the same folder.
  void add_message(const Msg& m) {
    auto l = db->lock();
    l.prepare("INSERT INTO messages (folder_id, uid, from_addr, from_name, to_addrs, cc_addrs, date_utc)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, folder)
        .bind(2, ++uid)
        .bind(3, m.from_addr)
        .bind(4, m.from_name)
        .bind(5, m.to)
        .bind(6, m.cc)
        .bind(7, m.date)
        .run();
  }
  // A failed save is recorded as a non-fatal failure and returns 0, so the test carries on and
  // reports all failures together.
  int64_t save(const std::string& email, std::optional<std::string> name = std::nullopt,
               std::optional<std::string> note = std::nullopt) {
    auto id = contacts_save(*db, email, name, note);
    EXPECT_TRUE(id) << email;
    return id ? *id : 0;
  }
  // Sets the counters directly, without collecting, so ordering cases can be built with exact
  // values.
  void set_counts(const std::string& email, int64_t times, std::optional<int64_t> last) {
    db->lock().prepare("UPDATE contacts SET times_seen = ?2, last_seen_at = ?3 WHERE email = ?1")
        .bind(1, email).bind(2, times).bind(3, last).run();
  }
  // Scans the whole list for an exact, already lower-cased address. If none is found it reports a
  // failure and returns a default Contact.
  Contact by_email(const std::string& email) {
    auto all = list_contacts(*db);
    for (auto& c : *all) {
      if (c.email == email) return c;
    }
    ADD_FAILURE() << "no contact " << email;
    return {};
  }
  // Returns only the matched addresses in the order they were ranked. When no limit is passed, the
  // command's default applies (eight in the ordering test).
  std::vector<std::string> suggest(const std::string& query, std::optional<int64_t> limit = std::nullopt) {
    auto r = contacts_suggest(*db, query, limit);
    EXPECT_TRUE(r) << query;
    std::vector<std::string> out;
    if (r) for (auto& c : *r) out.push_back(c.email);
    return out;
  }
  // The addresses are sorted so that comparisons do not depend on the order the listing returns.
  std::vector<std::string> emails() {
    std::vector<std::string> out;
    auto all = list_contacts(*db);
    for (auto& c : *all) out.push_back(c.email);
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  int64_t account = 0;
  int64_t folder = 0;
  int64_t uid = 0;
};

// Accepted addresses are trimmed and lower-cased. An address needs text on both sides of "@" but
// no dot, so "a@b" passes while "a@", "@@" and a blank string fail. Every rejection returns the
// same INVALID_EMAIL payload.
TEST_F(AddressBook, SaveValidatesTrimsAndLowerCases) {
  struct Case {
    const char* email;
    bool ok;
  } cases[] = {{"  Anna@Example.RU ", true}, {"a@", false}, {"a@b", true}, {"   ", false},
               {"no-at-sign.example", false}, {"@@", false}, {"x@y", true}};
  for (const auto& c : cases) {
    auto r = contacts_save(*db, c.email, std::nullopt, std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << c.email;
    if (!r) {
      EXPECT_EQ(r.error(), (ErrorPayload{"INVALID_EMAIL", "Укажите корректный адрес"}));
    }
  }
  EXPECT_EQ(emails(), (std::vector<std::string>{"a@b", "anna@example.ru", "x@y"}));

  // The name is trimmed and a whitespace-only note is stored as absent. A manual save marks the
  // row "manual" and locks its name.
  save("b@example.ru", "  Борис  ", " \t ");
  Contact b = by_email("b@example.ru");
  EXPECT_EQ(b.name, "Борис");
  EXPECT_EQ(b.note, std::nullopt);
  EXPECT_EQ(b.source, "manual");
  EXPECT_TRUE(b.name_locked);
  // Saving the same address again updates the existing row, and a blank name clears the stored
  // one.
  save("b@example.ru", std::string("   "), std::nullopt);
  EXPECT_EQ(by_email("b@example.ru").name, std::nullopt);
}

// Two collected messages give times_seen 2 and last_seen_at 700. A manual save over that row keeps
// its id and counters and only changes source and lock.
TEST_F(AddressBook, SavingACollectedAddressKeepsItsCountsAndLocksItsName) {
  add_message({"ivan@example.ru", "Иван", std::nullopt, std::nullopt, 500});
  add_message({"ivan@example.ru", "Иван", std::nullopt, std::nullopt, 700});
  ASSERT_TRUE(contacts_collect(*db));
  // The upper-case address finds the collected row because save lower-cases it before matching.
  int64_t id = save("IVAN@example.ru", "Иван Петрович", "коллега");
  Contact c = by_email("ivan@example.ru");
  EXPECT_EQ(c.id, id);
  EXPECT_EQ(c.times_seen, 2);
  EXPECT_EQ(c.last_seen_at, 700);
  EXPECT_EQ(c.source, "manual");
  EXPECT_TRUE(c.name_locked);
  // The locked name survives a newer display name. The count becomes 3 because collection recounts
  // all three messages.
  add_message({"ivan@example.ru", "Ваня", std::nullopt, std::nullopt, 800});
  ASSERT_TRUE(contacts_collect(*db));
  c = by_email("ivan@example.ru");
  EXPECT_EQ(c.name, "Иван Петрович");
  EXPECT_EQ(c.note, "коллега");
  EXPECT_EQ(c.times_seen, 3);
}

// Deleting an id with no row reports success and removes nothing.
TEST_F(AddressBook, DeleteOfAnUnknownIdIsNoError) {
  int64_t id = save("a@b.ru");
  EXPECT_TRUE(contacts_delete(*db, id + 100));
  EXPECT_EQ(emails().size(), 1u);
  EXPECT_TRUE(contacts_delete(*db, id));
  EXPECT_TRUE(emails().empty());
}

// The "_", "%" and backslash in queries must match themselves and not act as LIKE wildcards, so
// "pre_" must not find "prexfix". A query is also trimmed and lower-cased, which is why "  PRE_FIX
// " matches.
TEST_F(AddressBook, SuggestMatchesLiterallyAndOrdersAddressPrefixFirst) {
  save("pre_fix@example.ru");
  save("prexfix@example.ru");
  save("per%cent@example.ru");
  save("perXcent@example.ru");
  save("back\\slash@example.ru");
  save("backslash@example.ru");
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  } literal[] = {
      {"pre_", {"pre_fix@example.ru"}},
      {"per%", {"per%cent@example.ru"}},
      {"back\\", {"back\\slash@example.ru"}},
      {"  PRE_FIX ", {"pre_fix@example.ru"}},
  };
  for (const auto& c : literal) EXPECT_EQ(suggest(c.query), c.expected) << c.query;

  // An address that starts with the query beats a name match seen more often.
  save("olga@example.ru");
  // The name "Ольга olga" contains the query, and this contact is seen 9 times against 1 for
  // olga@. It still ranks second because only olga@ has an address starting with "olga".
  save("someone@example.ru", "Ольга olga");
  set_counts("olga@example.ru", 1, 10);
  set_counts("someone@example.ru", 9, 20);
  EXPECT_EQ(suggest("olga"), (std::vector<std::string>{"olga@example.ru", "someone@example.ru"}));
}

// i % 3 gives counts 2 to users 2, 5 and 8, count 1 to users 1, 4 and 7, and count 0 to the rest.
// Within a count the later last_seen_at wins and user4, which has none, goes last, so the order is
// 8, 5, 2, then 7, 1, 4, then 9, 6, 3, 0.
TEST_F(AddressBook, SuggestOrderAndLimit) {
  for (int i = 0; i < 10; ++i) {
    std::string email = "user" + std::to_string(i) + "@example.ru";
    save(email);
    set_counts(email, i % 3, i == 4 ? std::nullopt : std::optional<int64_t>(100 + i));
  }
  // times_seen descending, then the most recent, never seen last; 8 by default.
  EXPECT_EQ(suggest("user"), (std::vector<std::string>{"user8@example.ru", "user5@example.ru", "user2@example.ru",
                                                      "user7@example.ru", "user1@example.ru", "user4@example.ru",
                                                      "user9@example.ru", "user6@example.ru"}));
  EXPECT_EQ(suggest("user", 2), (std::vector<std::string>{"user8@example.ru", "user5@example.ru"}));
  // A limit of 0 returns nothing, while a negative limit removes the cap and returns all ten.
  EXPECT_TRUE(suggest("user", 0).empty());
  EXPECT_EQ(suggest("user", -1).size(), 10u);
  EXPECT_EQ(suggest("user", -1).back(), "user0@example.ru");
}

// Both the stored name and the query are lower-cased, so Cyrillic matches in any case, and a
// substring such as "va" finds "Ivan" even though the address does not contain it.
TEST_F(AddressBook, SuggestComparesNamesInTheQuerysLowerCase) {
  save("maria@example.ru", "Мария Кузнецова");
  save("b@example.ru", "Ivan");
  save("strasse@example.de", "STRAẞE");
  save("anon@example.ru");
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  } cases[] = {
      {"Мари", {"maria@example.ru"}},
      {"мари", {"maria@example.ru"}},
      {"КУЗН", {"maria@example.ru"}},
      {"мария кузнецова", {"maria@example.ru"}},
      {"Марина", {}},
      {"IVAN", {"b@example.ru"}},
      {"va", {"b@example.ru"}},
      {"straße", {"strasse@example.de"}},  // ẞ lower-cases to ß on both sides
  };
  for (const auto& c : cases) EXPECT_EQ(suggest(c.query), c.expected) << c.query;
}

// A 1000-character query is still searched and matches. One more character exceeds the bound and
// gives an empty answer without a search.
TEST_F(AddressBook, SuggestAtTheQueryBound) {
  const std::string name(1000, 'n');
  save("long@example.ru", name);
  EXPECT_EQ(suggest(name), std::vector<std::string>{"long@example.ru"});
  EXPECT_EQ(suggest(name + "n"), std::vector<std::string>{});
  EXPECT_EQ(suggest(std::string(25000, '%')), std::vector<std::string>{});  // escaped, past SQLite's LIKE limit
}

// With the table dropped, any query that reaches the database fails. Blank input (a no-break space
// counts as blank) and a 1001-character query still return an empty success, which proves they are
// answered before any lookup.
TEST_F(AddressBook, BlankAndOverlongQueriesNeverReachTheDatabase) {
  db->lock().exec("DROP TABLE contacts");
  for (const std::string& q : {std::string(" \t\u00a0 "), std::string(1001, 'a')}) {
    auto answer = contacts_suggest(*db, q, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
  }
  auto other = contacts_suggest(*db, "a", std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::Database);
}

// Every From, To and Cc address counts except the own address in any case or padding, and empty
// list items are skipped. boss@ appears in messages 1, 2 and 3, giving times_seen 3 and the newest
// date, 300. colleague@ appears in To and Cc, giving 2. A message without a date is collected as
// the current time.
TEST_F(AddressBook, CollectCountsEveryPositionButOwnAddresses) {
  auto logs = testing::capture_logs("info");
  add_message({"boss@corp.example", "Boss", " me@example.org , colleague@corp.example,", " ME@EXAMPLE.ORG", 100});
  add_message({" Me@Example.Org ", "Я", "boss@corp.example, , friend@mail.example", "colleague@corp.example", 300});
  add_message({"boss@corp.example", "The Boss", std::nullopt, std::nullopt, 200});
  const int64_t before = unix_now();
  add_message({"nodate@example.ru", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto r = contacts_collect(*db);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages, 4u);
  EXPECT_EQ(r->contacts, 4u);
  // The result serializes as JSON with "messages" before "contacts".
  EXPECT_EQ(nlohmann::ordered_json(*r).dump(), R"({"messages":4,"contacts":4})");
  EXPECT_EQ(emails(), (std::vector<std::string>{"boss@corp.example", "colleague@corp.example", "friend@mail.example",
                                                "nodate@example.ru"}));
  Contact boss = by_email("boss@corp.example");
  EXPECT_EQ(boss.times_seen, 3);
  EXPECT_EQ(boss.last_seen_at, 300);
  EXPECT_EQ(boss.name, "Boss");  // the first name offered fills an empty one
  EXPECT_EQ(boss.source, "auto");
  EXPECT_EQ(by_email("colleague@corp.example").times_seen, 2);
  EXPECT_GE(by_email("nodate@example.ru").last_seen_at.value_or(0), before);
  bool logged = false;
  for (auto& l : logs->lines()) logged = logged || l.message == "Сбор контактов: 4 писем, 4 контактов";
  EXPECT_TRUE(logged);

  // Collecting again with reset gives the same exact counts, not doubled ones.
  ASSERT_TRUE(contacts_collect(*db));
  EXPECT_EQ(by_email("boss@corp.example").times_seen, 3);
}

// Obsolete local parts and a name with a comma, as the header records keep them.
TEST_F(AddressBook, CollectKeepsAddressesAsWritten) {
  // Local parts with leading, trailing or doubled dots are kept as written. A display name with a
  // comma stays whole because it comes from its own column.
  add_message({"jane..doe@example.com", "Doe, John", "taro.@mobile.example.jp", ".hanako@mobile.example.jp", 100});
  ASSERT_TRUE(contacts_collect(*db));
  EXPECT_EQ(emails(), (std::vector<std::string>{".hanako@mobile.example.jp", "jane..doe@example.com",
                                                "taro.@mobile.example.jp"}));
  EXPECT_EQ(by_email("jane..doe@example.com").name, "Doe, John");
}

// With no messages, the manual contact stays in the book but its counters are reset to 0 and no
// date. "contacts" reports the size of the book after the rebuild, not the number of rows created.
TEST_F(AddressBook, CollectWithoutMessagesZeroesEveryCounter) {
  save("manual@example.ru");
  set_counts("manual@example.ru", 5, 1234);
  auto r = contacts_collect(*db);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messages, 0u);
  EXPECT_EQ(r->contacts, 1u);
  Contact c = by_email("manual@example.ru");
  EXPECT_EQ(c.times_seen, 0);
  EXPECT_EQ(c.last_seen_at, std::nullopt);
}

// The trigger aborts the insert of one address partway through the rebuild. new@ must not remain,
// and kept@ must keep 7 and 70 rather than its recounted values, so the whole rebuild is one
// transaction.
TEST_F(AddressBook, FailedRebuildLeavesTheBookAsItWas) {
  save("kept@example.ru");
  set_counts("kept@example.ru", 7, 70);
  add_message({"kept@example.ru", std::nullopt, "new@example.ru, refused@example.ru", std::nullopt, 90});
  db->lock().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON contacts WHEN NEW.email = 'refused@example.ru'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = contacts_collect(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_EQ(emails(), (std::vector<std::string>{"kept@example.ru"}));
  Contact c = by_email("kept@example.ru");
  EXPECT_EQ(c.times_seen, 7);
  EXPECT_EQ(c.last_seen_at, 70);
  // The connection is usable afterwards (the transaction was rolled back).
  EXPECT_TRUE(contacts_save(*db, "after@example.ru", std::nullopt, std::nullopt));
}

// The rows a rebuild leaves are those of offering every address of every message in row order, one
// at a time: counted per address in any letter case, the newest date kept, the first non-blank name
// filling an empty unlocked one, created_at the first sighting's date and updated_at the last one's.
TEST_F(AddressBook, RebuildLeavesTheRowsOfCollectingEachAddressInTurn) {
  // The sixth message has no valid address at all, yet the returned count of 8 includes it, so the
  // count is of messages read, not of messages that matched.
  const std::vector<Msg> mail = {
      {"Anna@Example.RU", "  ", "me@example.org, BORIS@example.ru", std::nullopt, 100},
      {"anna@example.ru", "Анна", "boris@example.ru ,  ", "Manual@Example.ru", 300},
      {" ANNA@EXAMPLE.RU ", "Анна Петровна", std::nullopt, "blank@example.ru", 200},
      {"blank@example.ru", "Бланк", std::nullopt, std::nullopt, 120},
      {"manual@example.ru", "Другое", "ME@EXAMPLE.ORG", "boris@example.ru, anna@example.ru", 250},
      {"not-an-address", "X", "", ",,", 500},
      {"boris@example.ru", std::nullopt, std::nullopt, std::nullopt, 150},
      {"Boris@Example.ru", "Борис", std::nullopt, std::nullopt, 50},
  };
  // The manual row has a locked name and counts 5/999. The blank row has an empty name. gone@
  // appears in no message, so a reset must leave it at 0 with no date and its timestamps
  // untouched.
  const std::string seed =
      "INSERT INTO contacts (id, email, name, note, source, name_locked, times_seen, last_seen_at, created_at,"
      " updated_at) VALUES (1, 'manual@example.ru', 'Ручной', 'заметка', 'manual', 1, 5, 999, 1, 1),"
      " (2, 'blank@example.ru', '', NULL, 'auto', 0, 2, 50, 2, 2),"
      " (3, 'gone@example.ru', 'Gone', NULL, 'auto', 0, 4, 400, 3, 3)";
  // id, email, name, note, source, locked, times_seen, last_seen_at, created_at, updated_at
  struct Case {
    // With reset, the counters of existing rows are recomputed: manual@ is seen twice, with newest
    // date 300 and last sighting 250. Without reset, they are added to the seed: 5 + 2 = 7, and
    // 999 stays the newest date.
    bool reset;
    std::vector<std::string> rows;
  } cases[] = {
      {true,
       {"1 manual@example.ru Ручной заметка manual 1 2 300 1 250",
        "2 blank@example.ru Бланк - auto 0 2 200 2 120",
        "3 gone@example.ru Gone - auto 0 0 - 3 3",
        "4 anna@example.ru Анна - auto 0 4 300 100 250",
        "5 boris@example.ru Борис - auto 0 5 300 100 50"}},
      {false,
       {"1 manual@example.ru Ручной заметка manual 1 7 999 1 250",
        "2 blank@example.ru Бланк - auto 0 4 200 2 120",
        "3 gone@example.ru Gone - auto 0 4 400 3 3",
        "4 anna@example.ru Анна - auto 0 4 300 100 250",
        "5 boris@example.ru Борис - auto 0 5 300 100 50"}},
  };
  for (const auto& m : mail) add_message(m);
  for (const auto& c : cases) {
    // Clearing sqlite_sequence makes the new rows take ids 4 and 5 in both passes. anna@ is first
    // seen at 100 and last at 250 in row order, and boris@ gets the name "Борис" from its last
    // message because the earlier one offers none.
    db->lock().exec("DELETE FROM contacts; DELETE FROM sqlite_sequence WHERE name = 'contacts'");
    db->lock().exec(seed);
    auto n = collect_contacts_from_messages(*db, own_addresses(*db), c.reset);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(mail.size()));
    std::vector<std::string> rows;
    auto l = db->lock();
    auto st = l.prepare(
        "SELECT id || ' ' || email || ' ' || COALESCE(name, '-') || ' ' || COALESCE(note, '-') || ' ' || source"
        " || ' ' || name_locked || ' ' || times_seen || ' ' || COALESCE(last_seen_at, '-') || ' ' || created_at"
        " || ' ' || updated_at FROM contacts ORDER BY id");
    while (st.step()) rows.push_back(st.text(0));
    EXPECT_EQ(rows, c.rows) << (c.reset ? "with reset" : "without reset");
  }
}

// Without reset on an empty book, a start-up fill creates both addresses. own_addresses returns
// the account address in its stored case.
TEST_F(AddressBook, StartUpFillWithoutResetOnAnEmptyBook) {
  add_message({"a@example.ru", "A", "b@example.ru", std::nullopt, 10});
  auto n = collect_contacts_from_messages(*db, own_addresses(*db), false);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(emails(), (std::vector<std::string>{"a@example.ru", "b@example.ru"}));
  EXPECT_EQ(own_addresses(*db), (std::vector<std::string>{"Me@Example.org"}));
}

}  // namespace
}  // namespace astel
