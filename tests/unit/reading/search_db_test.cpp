// The search command on a database made by the real migrations: which ids a query finds and in
// which order, the early empty answers, and input that must never break the statement.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "commands/search.h"
#include "core/reading/search_query.h"
#include "storage/messages.h"
#include "storage/search.h"
#include "unit/storage/temp_db.h"

namespace astel {
namespace {

struct Msg {
  int key;
  const char* folder;
  std::optional<int64_t> date;
  const char* subject;
  const char* from_addr;
  const char* from_name;
  const char* to;
  const char* body;
  bool attachments = false;
};

// Dates around 2024-03-01 00:00:00 UTC (1709251200).
const Msg kMessages[] = {
    {1, "in1", 1709251200, "Quarterly report", "alice@corp.test", "Alice Smith", "",
     "numbers attached zeta and many other words that make this body a long one to rank lower"},
    {2, "in1", 1709251199, "rep meeting", "bob@corp.test", "Bob", "", ""},
    {3, "in1", 1709380800, "Café tomorrow", "zh@ru.test", "Жанна", "", "встречаемся в кафе"},
    {4, "in2", 1705276800, "ПРИВЕТ мир", "ivan@ru.test", "Иван Петров", "me@y.test", ""},
    {5, "trash_role", 1701388800, "old stuff", "carol@corp.test", "Carol", "", "zeta", true},
    {6, "trash_name", std::nullopt, "junk", "dan@corp.test", "Dan", "", ""},
    {7, "wild_a_b", 1685577600, "w1", "e@corp.test", "", "", ""},
    {8, "wild_axb", 1685664000, "w2", "e@corp.test", "", "", ""},
    {9, "wild_ab", 1685750400, "w3", "e@corp.test", "", "", ""},
    {10, "in1", 1711929600, R"(He said "hi")", "f@corp.test", "", "", "NEAR(a b) * ^col zeta zeta zeta"},
    {11, "work", std::nullopt, "Отчёт за квартал", "semen@ru.test", "Семён", "", "ЁЛКИ в офисе"},
};

class SearchDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
    db->lock().exec(
        "INSERT INTO accounts (id, email, provider, auth_type, keyring_ref, created_at) VALUES"
        " (1, 'a@x.test', 'other', 'password', 'r', 0), (2, 'b@y.test', 'other', 'password', 'r', 0)");
    const std::tuple<const char*, int64_t, const char*, std::optional<std::string>> folders[] = {
        {"in1", 1, "INBOX", "inbox"},
        {"trash_role", 1, "Deleted Items", "trash"},
        {"trash_name", 1, "Old TRASHcan", std::nullopt},
        {"in2", 2, "INBOX", "inbox"},
        {"wild_a_b", 2, "a_b", std::nullopt},
        {"wild_axb", 2, "axb", std::nullopt},
        {"wild_ab", 2, "ab", std::nullopt},
        {"work", 2, "Работа", std::nullopt},
    };
    for (const auto& [key, account, name, role] : folders) {
      auto l = db->lock();
      auto st = l.prepare("INSERT INTO folders (account_id, name, role) VALUES (?1, ?2, ?3) RETURNING id");
      st.bind(1, account).bind(2, name).bind(3, role);
      st.step_row();
      folder_ids[key] = st.i64(0);
    }
    int64_t uid = 1;
    for (const auto& m : kMessages) {
      int64_t id = 0;
      {
        auto l = db->lock();
        auto st = l.prepare(
            "INSERT INTO messages (folder_id, uid, subject, from_addr, from_name, to_addrs, date_utc,"
            " has_attachments) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING id");
        st.bind(1, folder_ids.at(m.folder)).bind(2, uid++).bind(3, m.subject).bind(4, m.from_addr);
        st.bind(5, m.from_name).bind(6, m.to).bind(7, m.date).bind(8, m.attachments);
        st.step_row();
        id = st.i64(0);
      }
      ASSERT_TRUE(replace_fts_row(*db, id, m.subject, m.from_addr, m.from_name, m.to, m.body));
      keys[id] = m.key;
    }
  }

  std::vector<int> found(const std::string& query, std::optional<int64_t> account = std::nullopt,
                         std::optional<int64_t> folder = std::nullopt) {
    auto r = search(*db, query, account, folder);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<int> out;
    if (r)
      for (const auto& m : *r) out.push_back(keys.at(m.id));
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  std::map<std::string, int64_t> folder_ids;
  std::map<int64_t, int> keys;
};

using Ids = std::vector<int>;

TEST_F(SearchDb, QueriesFindTheseIdsInThisOrder) {
  const std::pair<const char*, Ids> cases[] = {
      // whole tokens only: no prefix matching
      {"report", {1}},
      {"rep", {2}},
      {"repo", {}},
      // diacritics removed, Unicode case folded
      {"cafe", {3}},
      {"CAFÉ", {3}},
      {"КАФЕ", {3}},
      {"привет", {4}},
      // ё and е are one letter, in the rows and in the terms, either case
      {"Отчет", {11}},
      {"отчёт", {11}},
      {"from:Семен", {11}},
      {"елки", {11}},
      {"ёлки", {11}},
      {"subject:ОТЧЁТ", {11}},
      {"отче", {}},
      {"Мир", {4}},
      // ranked best first: three hits in a short body before one in a long body
      {"zeta", {10, 5, 1}},
      {"zeta from:alice", {1}},
      {"zeta from:carol has:attachment after:2023-11-01", {5}},
      {"from:!!! report", {1}},
      {"from:alice", {1}},
      {"from:smith", {1}},
      {"from:Иван", {4}},
      {"from:alice@corp.test", {1}},
      {"From:alice", {}},
      {"to:me", {4}},
      {"subject:report", {1}},
      {"subject:numbers", {}},
      // date bounds at 00:00 UTC: before excludes the day itself, after includes it
      {"before:2024-03-01", {2, 4, 5, 9, 8, 7}},
      {"after:2024-03-01", {10, 3, 1}},
      {"after:2024-3-1", {10, 3, 1}},
      {"after:2024-03-01 before:2024-03-02", {1}},
      {"after:2024-02-29 before:2024-03-01", {2}},
      // folders by role and by name (ASCII case ignored), newest first, undated last
      {"in:trash", {5, 6}},
      {"in:TRASH", {6}},  // no role is "TRASH"; the name still matches
      {"in:inbox", {10, 3, 1, 2, 4}},
      {"in:a_b", {8, 7}},  // "_" is any one character: a_b and axb, not ab
      {"in:a%b", {9, 8, 7}},
      {"in:Trash in:a_b", {8, 7}},
      // the last before: decides, an invalid one removes the bound
      {"in:trash before:2023-01-01", {}},
      {"in:trash before:2023-01-01 before:2024-02-30", {5, 6}},
      {"has:attachment", {5}},
      {"HAS:ATTACHMENTS zeta", {5}},
      {"has:attachment in:inbox", {}},
      // a term that yields no tokens finds nothing alone and is dropped beside other terms
      {"!!!", {}},
      {"report !!!", {1}},
      // FTS5 syntax and SQL typed by hand are only words
      {R"("hi")", {10}},
      {R"(said "hi)", {10}},
      {"NEAR(a", {10}},
      {"^col", {10}},
      {"*", {}},
      {"body_text:numbers", {}},
      {"numbers", {1}},
      {"report OR rep", {}},
      {"report AND", {1}},  // "and" is a word of its body
      {"' OR 1=1 --", {}},
      {"w1'); DROP TABLE messages; --", {}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(found(query), expected);
  }
  EXPECT_EQ(found("w1"), Ids{7});  // the table is still there
}

TEST_F(SearchDb, AccountAndFolderNarrow) {
  EXPECT_EQ(found("zeta", 1), (Ids{10, 5, 1}));
  EXPECT_EQ(found("zeta", 2), Ids{});
  EXPECT_EQ(found("in:inbox", 2), Ids{4});
  EXPECT_EQ(found("zeta", std::nullopt, folder_ids.at("trash_role")), Ids{5});
  EXPECT_EQ(found("zeta", 2, folder_ids.at("trash_role")), Ids{});
}

TEST_F(SearchDb, QueriesWithoutCriterionAnswerEmptyWithoutTheDatabase) {
  // Without these tables every search statement fails: these queries never run one.
  db->lock().exec("DROP TABLE messages_fts; DROP TABLE messages");
  for (const char* q : {"", "   ", "\u00a0\u2003\t\r\n", "before:", "before:2024-2-30", "after:x after:",
                        "before:2024-01-01 before:nope"}) {
    SCOPED_TRACE(q);
    auto r = search(*db, q, 1, 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  // With a criterion the statement runs, and its failure is a database error.
  auto r = search(*db, "report", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ErrorPayload{"DB_ERROR", "Ошибка базы данных"}));
}

TEST_F(SearchDb, BadInputNeverBreaksTheStatement) {
  std::string many;  // as many words as the box takes
  for (size_t i = 0; i < kMaxSearchQueryWords; ++i) many += "w" + std::to_string(i % 97) + " ";
  const std::string long_word(kMaxSearchQueryChars, 'x');
  const std::string inputs[] = {
      R"(")", R"(""")", R"("report")", R"(a"b"c)", "NEAR(report rep, 2)", "report*", "^report", "rep*ort",
      "subject:(report)", "{subject from_addr}:report", "-report", "+report", "report NOT rep", ":", "::", "(",
      ")", "\\", "%", "_", "?", "?1", "'", ";", "/* x */", "\x01\x02", std::string("\0", 1),
      std::string("report\0x", 8), "from:\"", "to:(", "subject:*", "in:'", "in:\"", "in:%", many, long_word,
      "from:" + long_word.substr(5), "ÿþ", "\xc3\x28", "\xed\xa0\x80",
  };
  for (const auto& q : inputs) {
    SCOPED_TRACE(q.substr(0, 40));
    auto r = search(*db, q, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  EXPECT_EQ(found("report*"), Ids{1});  // the star is a separator inside the phrase
}

TEST_F(SearchDb, QueriesAtTheBoundsAnswerAndPastThemAreRefused) {
  // Every word of message 1 at once, the most terms the box takes.
  const std::string all_of_one =
      "Quarterly report Alice numbers attached zeta and many other words that make this body a long one to rank lower";
  const std::string dated = "after:2000-01-01 in:";
  std::string many_words;
  for (size_t i = 0; i < 2 * kMaxSearchQueryWords; ++i) many_words += "zeta ";
  std::string short_words;  // 1 MiB
  while (short_words.size() < (1u << 20)) short_words += "ab ";
  const std::string too_long = "Слишком длинный запрос: не больше 500 символов";
  const std::string too_many = "Слишком много слов в запросе: не больше 20";
  const std::pair<std::string, std::variant<Ids, std::string>> cases[] = {
      {all_of_one, Ids{1}},
      {all_of_one + " report", too_many},
      // in: up to the last character the box takes; its "%" still matches any text
      {dated + std::string(kMaxSearchQueryChars - dated.size(), '%'), Ids{10, 3, 1, 2, 4, 5, 9, 8, 7}},
      {"in:" + std::string(kMaxSearchQueryChars - 3, 'a'), Ids{}},
      {"in:" + std::string(kMaxSearchQueryChars - 2, 'a'), too_long},
      {"in:" + std::string(49999, 'a'), too_long},  // past SQLite's LIKE pattern limit
      {"subject:" + std::string(kMaxSearchQueryChars - 8, 'q'), Ids{}},
      {"from:" + std::string(kMaxSearchQueryChars, 'q'), too_long},
      {"   " + std::string(kMaxSearchQueryChars, 'x') + "\u00a0\n", Ids{}},  // the ends are trimmed first
      {many_words, too_many},
      {short_words, too_long},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query.substr(0, 60) + "… (" + std::to_string(query.size()) + " bytes)");
    auto r = search(*db, query, std::nullopt, std::nullopt);
    if (const Ids* ids = std::get_if<Ids>(&expected)) {
      ASSERT_TRUE(r) << r.error().message;
      Ids got;
      for (const auto& m : *r) got.push_back(keys.at(m.id));
      EXPECT_EQ(got, *ids);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (ErrorPayload{"INVALID", std::get<std::string>(expected)}));
    }
  }
}

TEST_F(SearchDb, ParametersAreBoundInTheOrderAppended) {
  SearchQuery q = parse_search_query("zeta has:attachment in:trash before:2024-01-01 after:2023-01-01").value();
  q.account_id = 1;
  q.folder_id = folder_ids.at("trash_role");
  const SearchSql sql = search_sql(q);
  EXPECT_EQ(sql.text.substr(sql.text.find(" FROM ")),
            " FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid JOIN folders f ON f.id = m.folder_id"
            " WHERE messages_fts MATCH ? AND m.has_attachments = 1"
            " AND m.folder_id IN (SELECT id FROM folders WHERE role = ? OR name LIKE ?)"
            " AND m.date_utc < ? AND m.date_utc >= ? AND f.account_id = ? AND m.folder_id = ?"
            " ORDER BY messages_fts.rank LIMIT ?");
  using P = std::variant<int64_t, std::string>;
  EXPECT_EQ(sql.params, (std::vector<P>{P{std::string(R"("zeta")")}, P{std::string("trash")},
                                        P{std::string("%trash%")}, P{int64_t{1704067200}}, P{int64_t{1672531200}},
                                        P{int64_t{1}}, P{q.folder_id.value()}, P{int64_t{200}}}));
  auto r = build_search_sql(*db, q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(keys.at(r->front().id), 5);

  const SearchSql plain = search_sql(parse_search_query("in:x").value());
  EXPECT_EQ(plain.text.substr(plain.text.find(" FROM ")),
            " FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.id IN (SELECT m.id FROM messages m"
            " JOIN folders f ON f.id = m.folder_id WHERE 1=1"
            " AND m.folder_id IN (SELECT id FROM folders WHERE role = ? OR name LIKE ?)"
            " ORDER BY m.date_utc DESC LIMIT ?) ORDER BY m.date_utc DESC");
}

TEST_F(SearchDb, AtMost200Rows) {
  {
    auto l = db->lock();
    for (int i = 0; i < 250; ++i) {
      l.prepare("INSERT INTO messages (folder_id, uid, subject, date_utc, has_attachments) VALUES (?1, ?2, 'bulk', ?3, 1)")
          .bind(1, folder_ids.at("in2"))
          .bind(2, 1000 + i)
          .bind(3, int64_t{1600000000} + i)
          .run();
    }
  }
  auto r = search(*db, "has:attachment", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 200u);
  EXPECT_EQ(r->front().date_utc, 1701388800);  // message 5, the newest with attachments
  for (size_t i = 1; i < r->size(); ++i) EXPECT_GE(*(*r)[i - 1].date_utc, *(*r)[i].date_utc);
}

TEST_F(SearchDb, ServerHitsPassTheColumnFilters) {
  // The UIDs of messages 1, 2, 3 and 10 (INBOX of account 1), message 3 already shown.
  auto uid_of = [&](int key) { return static_cast<uint32_t>(key); };  // inserted in key order from uid 1
  int64_t shown = 0;
  for (const auto& [id, key] : keys)
    if (key == 3) shown = id;
  SearchQuery filters = parse_search_query("anything after:2024-03-01").value();
  filters.folder_id = folder_ids.at("in1");
  auto r = messages_with_uids(*db, filters, {uid_of(1), uid_of(2), uid_of(3), uid_of(10), 99999}, {shown}, 200);
  ASSERT_TRUE(r);
  Ids got;
  for (const auto& m : *r) got.push_back(keys.at(m.id));
  EXPECT_EQ(got, (Ids{10, 1}));  // 2 is before the bound, 3 is left out, newest first
  auto limited = messages_with_uids(*db, filters, {uid_of(1), uid_of(10)}, {}, 1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ(keys.at(limited->front().id), 10);
}

}  // namespace
}  // namespace astel
