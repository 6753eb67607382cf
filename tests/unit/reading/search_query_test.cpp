// The query language on its own: words to SearchQuery fields, the phrase quoting, the date
// grammar, and the server's search keys of the same words.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/reading/search_query.h"
#include "core/reading/server_search.h"

namespace astel {
namespace {

using std::nullopt;

// An fts of nullopt means no text terms were left. The defaults let short cases list only the
// fields they set.
struct QueryCase {
  std::string text;
  std::optional<std::string> fts;
  std::optional<std::string> folder = nullopt;
  std::optional<int64_t> before = nullopt;
  std::optional<int64_t> after = nullopt;
  bool has_attachments = false;
};

// Each word becomes a double-quoted FTS5 phrase with inner quotes doubled. from: searches both
// from columns. Prefixes count only in lowercase, except has:attachment(s), which takes any case.
// The last in: wins. Dates become epoch seconds. An exact repeat of a term is kept once, but zeta
// and Zeta stay apart. A NUL splits words.
TEST(ParseSearchQuery, WordsToFields) {
  const QueryCase cases[] = {
      {"hello", R"("hello")"},
      {"hello world", R"("hello" "world")"},
      {"from:bob", R"({from_addr from_name}:"bob")"},
      {"x from:bob", R"("x" {from_addr from_name}:"bob")"},
      {"to:me@x.test subject:Отчёт", R"(to_addrs:"me@x.test" subject:"Отчёт")"},
      {"From:bob To:x Subject:y", R"("From:bob" "To:x" "Subject:y")"},  // prefixes are case-sensitive
      {"from: to: subject: in:", R"("from:" "to:" "subject:" "in:")"},   // bare prefixes are text
      {"has:attachment", nullopt, nullopt, nullopt, nullopt, true},
      {"HAS:Attachments", nullopt, nullopt, nullopt, nullopt, true},
      {"has:pdf has:", R"("has:pdf" "has:")"},
      {"in:Trash in:Work", nullopt, "Work"},
      {"In:Trash", R"("In:Trash")"},
      {"in:a_b%", nullopt, "a_b%"},
      {"before:2024-01-02", nullopt, nullopt, 1704153600},
      {"after:1970-1-1", nullopt, nullopt, nullopt, 0},
      {"before:2024-01-02 before:", nullopt},              // the last one decides, also when empty
      {"after:2024-01-02 after:2024-13-01", nullopt},      // an invalid last one removes the bound
      {"before:2024-2-30 Before:2024-01-01", R"("Before:2024-01-01")"},
      {"zeta Zeta zeta from:a from:a a", R"("zeta" "Zeta" {from_addr from_name}:"a" "a")"},  // repeats once
      {R"(say"hi)", R"("say""hi")"},
      {R"("")", R"("""""")"},
      {"NEAR(a b) * ^x subject:*", R"q("NEAR(a" "b)" "*" "^x" subject:"*")q"},
      {"body_text:x OR 1=1; --", R"("body_text:x" "OR" "1=1;" "--")"},
      {"  a\u00a0b\u2003c\u3000\t\r\nd  ", R"("a" "b" "c" "d")"},
      {std::string("rep\0ort", 7), R"("rep" "ort")"},
      {"\xff" "ab", "\"\xef\xbf\xbd" "ab\""},  // invalid UTF-8 is repaired, never bound as is
      {"x from:al has:attachment after:2024-03-01 in:inbox",
       R"("x" {from_addr from_name}:"al")", "inbox", nullopt, 1709251200, true},
  };
  // The parser never sets account_id or folder_id; the caller fills them in afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_search_query(c.text);
    ASSERT_TRUE(parsed);
    const SearchQuery& q = *parsed;
    EXPECT_EQ(q.fts, c.fts);
    EXPECT_EQ(q.folder, c.folder);
    EXPECT_EQ(q.before, c.before);
    EXPECT_EQ(q.after, c.after);
    EXPECT_EQ(q.has_attachments, c.has_attachments);
    EXPECT_EQ(q.account_id, nullopt);
    EXPECT_EQ(q.folder_id, nullopt);
  }
}

// Builds inputs whose length depends on how many bytes each piece takes.
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Both limits count characters after repair, not bytes: 500 characters and 20 words. Spaces add
// characters but not words. 250 copies of "a " make exactly 500 characters, so the word limit
// refuses it. 349525 copies of "ab " make 1048575 bytes, far over the character limit.
TEST(ParseSearchQuery, BoundsOfTheSearchBox) {
  const std::string too_long = "Слишком длинный запрос: не больше 500 символов";
  const std::string too_many = "Слишком много слов в запросе: не больше 20";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string(500, 'x'), nullopt},
      {std::string(501, 'x'), too_long},
      {"in:" + std::string(497, 'a'), nullopt},
      {"in:" + std::string(498, 'a'), too_long},
      {"in:" + std::string(50000, 'a'), too_long},
      // characters, not bytes: two, three and four bytes each
      {repeated("ж", 500), nullopt},
      {repeated("ж", 501), too_long},
      {repeated("€", 500), nullopt},
      {repeated("😀", 500), nullopt},
      {repeated("😀", 501), too_long},
      {repeated("\xff", 500), nullopt},  // each invalid byte is one replacement character
      {repeated("\xff", 501), too_long},
      // white space counts as characters but splits no extra words
      {repeated("a ", 250), too_many},
      {"a" + std::string(480, ' ') + "b", nullopt},
      {repeated("w ", 19) + "w", nullopt},
      {repeated("w ", 20) + "w", too_many},
      {repeated("has:attachment ", 20) + "in:x", too_many},  // filter words count too
      {repeated("ab ", 349525), too_long},                   // 1 MiB of short words
  };
  for (const auto& [text, refusal] : cases) {
    SCOPED_TRACE(text.substr(0, 40) + "… (" + std::to_string(text.size()) + " bytes)");
    auto q = parse_search_query(text);
    // The streamed message is built only when the check fails, so error() is read only when q
    // holds one.
    if (!refusal) {
      EXPECT_TRUE(q) << q.error().message;
    } else {
      ASSERT_FALSE(q);
      // A refusal carries the INVALID code and the exact message shown to the user.
      EXPECT_EQ(q.error(), (ErrorPayload{"INVALID", *refusal}));
    }
  }
}

// Each inner quote is doubled and the whole is wrapped in quotes: three quotes become six, plus
// two, for eight.
TEST(ParseSearchQuery, FtsQuoteMakesOnePhrase) {
  EXPECT_EQ(fts_quote("abc"), R"("abc")");
  EXPECT_EQ(fts_quote(R"(a"b)"), R"("a""b")");
  EXPECT_EQ(fts_quote(""), R"("")");
  EXPECT_EQ(fts_quote(R"(""")"), R"("""""""")");
}

// Year, month and day are separated by single hyphens. The year has at most four ASCII digits and
// the month and day at most two, with no sign. The result is midnight UTC in the proleptic
// Gregorian calendar, in epoch seconds: 2024-01-01 is 1704067200, so 2024-01-02 adds 86400. 1900
// has no leap day, and 2000 has one.
TEST(ParseSearchQuery, DateGrammar) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2024-01-02", 1704153600},
      {"2024-1-2", 1704153600},
      {"2024-02-29", 1709164800},  // leap day
      {"2000-02-29", 951782400},
      {"1970-01-01", 0},
      {"1969-12-31", -86400},
      {"0-1-1", -62167219200},     // year 0 of the proleptic calendar
      {"99-12-31", -59011545600},  // year 99, not 1999
      {"9999-12-31", 253402214400},
      {"2023-02-29", nullopt},
      {"1900-02-29", nullopt},
      {"2024-2-30", nullopt},
      {"2024-13-01", nullopt},
      {"2024-00-10", nullopt},
      {"2024-01-00", nullopt},
      {"2024-04-31", nullopt},
      {"10000-01-01", nullopt},
      {"+2024-01-01", nullopt},
      {"-2024-01-01", nullopt},
      {"2024-001-02", nullopt},
      {"2024-01-002", nullopt},
      {"2024-01-02x", nullopt},
      {"2024/01/02", nullopt},
      {"2024-01", nullopt},
      {"2024--01", nullopt},
      {"", nullopt},
      {"٢٠٢٤-01-02", nullopt},  // only ASCII digits
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_search_date(text), expected);
  }
}

// from:, to: and subject: words become their key plus the value as typed, with no escaping of
// backslashes or quotes. Any other word goes under TEXT, including From:bob and a bare from:.
// Filter words with has:, in:, before: or after: in any case are dropped with their values.
TEST(ServerSearchCriteria, KeysOfTheWords) {
  // Each key, then its value as it was typed (the IMAP client quotes it or sends it as a literal).
  auto key = [](const char* k, std::string v) { return std::vector{imap::ImapArg::atom(k), imap::ImapArg::string(v)}; };
  // Flattens the key-value pairs into the single argument list that the criteria function returns.
  auto keys = [](std::initializer_list<std::vector<imap::ImapArg>> parts) {
    imap::ImapArgs out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::pair<std::string, imap::ImapArgs> cases[] = {
      {"from:bob hello", keys({key("FROM", "bob"), key("TEXT", "hello")})},
      {"to:me subject:Отчёт", keys({key("TO", "me"), key("SUBJECT", "Отчёт")})},
      {R"(subject:a\b to:"x")", keys({key("SUBJECT", R"(a\b)"), key("TO", R"("x")")})},
      {"From:bob from: ab", keys({key("TEXT", "From:bob"), key("TEXT", "from:"), key("TEXT", "ab")})},
      {"has:attachment HAS:x in:Trash IN:y before:2024-01-01 After:z in: has:", {}},
      {" \u00a0\t", {}},
      {std::string("a\0b", 3), keys({key("TEXT", "a"), key("TEXT", "b")})},
  };
  for (const auto& [query, criteria] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(server_search_criteria(query), criteria);
  }
}

}  // namespace
}  // namespace astel
