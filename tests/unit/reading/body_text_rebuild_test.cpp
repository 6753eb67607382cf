// Bodies cached while block tags did not yet set words apart: which texts are made again from the
// stored HTML, and an old cache that a start-up makes searchable by the words that ran together.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/search.h"
#include "core/reading/body_text_rebuild.h"
#include "storage/messages.h"
#include "support/sql_scalar.h"
#include "unit/storage/temp_db.h"

namespace astel {
namespace {

// text is the stored plain text, html the stored sanitised HTML, and want is what
// retext_listed_body returns: a new text, or nullopt to keep the stored one.
struct RetextCase {
  const char* what;
  std::optional<std::string> text;
  std::string html;
  std::optional<std::string> want;
};

// Lets gtest show each parameter by its description instead of its bytes.
void PrintTo(const RetextCase& c, std::ostream* os) { *os << c.what; }

class RetextListedBody : public ::testing::TestWithParam<RetextCase> {};

TEST_P(RetextListedBody, Decides) {
  const RetextCase& c = GetParam();
  EXPECT_EQ(retext_listed_body(ListedBody{1, c.text, c.html}), c.want) << c.what;
}

// Block tags h1 and p and the row end each give a line of their own; the two cells of one row are
// joined by a space, as "Цена Скидка".
const std::string kNewsletter =
    "<h1>Лучшее за неделю</h1><p>Десять статей</p><table><tbody><tr><td>Цена</td><td>Скидка</td></tr></tbody></table>";

// Rewritten only where the stored text is the HTML's words run together, possibly after a style
// prefix. The first case drops the title "Дайджест" that the stored text lacked; "both" keeps it.
// A real plain alternative, a text that line breaks turned into HTML, text already split, inline
// tags only, and no text or no words all return nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetextListedBody,
    ::testing::Values(
        RetextCase{"the raw HTML's head held the title the sanitised HTML keeps as text",
                   "Лучшее за неделюДесять статей\nЦенаСкидка", "Дайджест" + kNewsletter,
                   "Лучшее за неделю\nДесять статей\nЦена Скидка\n"},
        RetextCase{"a style element in the body gave the stored text its words",
                   ".x{color:red}Лучшее за неделюДесять статей\nЦенаСкидка", kNewsletter,
                   "Лучшее за неделю\nДесять статей\nЦена Скидка\n"},
        RetextCase{"both", "p{}Лучшее за неделюДесять статей\nЦенаСкидка", "Дайджест" + kNewsletter,
                   "Дайджест\nЛучшее за неделю\nДесять статей\nЦена Скидка\n"},
        RetextCase{"cells alone", "ЦенаСкидка", "<td>Цена</td><td>Скидка</td>", "Цена Скидка"},
        RetextCase{"the sender's own plain alternative",
                   "Hello Bob,\nour offer: https://shop.test/offer\n\nShop team\nhttps://shop.test/unsubscribe",
                   "<p>Hello Bob,</p><p>our <a href=\"https://shop.test/offer\">offer</a></p><div>Shop team</div>"
                   "<a href=\"https://shop.test/unsubscribe\">Unsubscribe</a>",
                   std::nullopt},
        RetextCase{"a plain-only message, whose HTML was made from its text", "line one\n    indented  two",
                   "line one<br>    indented  two", std::nullopt},
        RetextCase{"opened after the change", "a\nb\n", "<p>a</p><p>b</p>", std::nullopt},
        RetextCase{"inline tags only", "foobar", "foo<b>bar</b>", std::nullopt},
        RetextCase{"no text", std::nullopt, "<p>a</p><p>b</p>", std::nullopt},
        RetextCase{"no words", "", "<p></p><img src=\"cid:x\">", std::nullopt}));

// Both optional filters are left empty, so every folder is searched; a failed search fails the
// test and yields an empty list.
std::vector<int64_t> found(Database& db, const std::string& query) {
  auto r = search(db, query, std::nullopt, std::nullopt);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  std::vector<int64_t> ids;
  if (r)
    for (const auto& m : *r) ids.push_back(m.id);
  return ids;
}

// Starts from a version-15 database filled by this SQL, with the FTS rows built from the old
// run-together texts, and checks what rebuild_body_texts changes.
TEST(BodyTextRebuild, AnOldHtmlOnlyNewsletterBecomesFindable) {
  test::TempDir dir;
  // What the program before left of an opened HTML-only newsletter (1), of a message with its own
  // plain alternative (2) and of a plain-only one (3).
  auto db = test::upgraded_from(dir.path, 15, R"sql(
      INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at) VALUES ('me@x.test', 'p', 'password', 'k', 0);
      INSERT INTO folders (account_id, name) VALUES (1, 'INBOX');
      INSERT INTO messages (id, folder_id, uid, subject, from_addr, from_name, to_addrs, snippet, body_downloaded) VALUES
        (1, 1, 1, 'Дайджест', 'news@shop.test', 'Магазин', 'me@x.test', 'Лучшее за неделюДесять статей' || char(10) || 'ЦенаСкидка', 1),
        (2, 1, 2, 'Счёт', 'bill@shop.test', '', 'me@x.test', 'Счёт: 100 руб.', 1),
        (3, 1, 3, 'Заметка', 'a@x.test', '', 'me@x.test', 'один' || char(10) || '  два', 1);
      INSERT INTO message_bodies (message_id, text_plain, html_sanitized) VALUES
        (1, 'Лучшее за неделюДесять статей' || char(10) || 'ЦенаСкидка',
            'Дайджест<h1>Лучшее за неделю</h1><p>Десять статей</p><table><tbody><tr><td>Цена</td><td>Скидка</td></tr></tbody></table>'),
        (2, 'Счёт: 100 руб.', '<p>Счёт</p><table><tr><td>Итого</td><td>100</td></tr></table>'),
        (3, 'один' || char(10) || '  два', 'один<br>  два');
      INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text)
        SELECT m.id, m.subject, m.from_addr, m.from_name, m.to_addrs, b.text_plain
        FROM messages m JOIN message_bodies b ON b.message_id = m.id;
    )sql");
  ASSERT_TRUE(db);
  // Before the rebuild the index holds "ЦенаСкидка" as one word, so "Скидка" matches nothing.
  EXPECT_EQ(found(*db, "Скидка"), std::vector<int64_t>{});

  auto done = rebuild_body_texts(*db);
  ASSERT_TRUE(done) << app_error_display(done.error());
  // The count is 3, one for each listed body worked off, even though only message 1 gets a new
  // text.
  EXPECT_EQ(*done, 3u);
  EXPECT_EQ(found(*db, "Скидка"), std::vector<int64_t>{1});
  EXPECT_EQ(found(*db, "Десять"), std::vector<int64_t>{1});
  // The subject was already indexed, so this match does not depend on the rebuild.
  EXPECT_EQ(found(*db, "Дайджест"), std::vector<int64_t>{1});  // by its subject, as before
  const std::string text = "Лучшее за неделю\nДесять статей\nЦена Скидка\n";
  EXPECT_EQ(get_message_body(*db, 1).value()->text_plain, text);
  // The snippet is replaced along with the body text, both by the same rebuilt string.
  EXPECT_EQ(get_message(*db, 1).value()->snippet, text);
  // The texts of the senders' own stay as they were.
  EXPECT_EQ(get_message_body(*db, 2).value()->text_plain, "Счёт: 100 руб.");
  // The plain-only body keeps its two leading spaces and its line break.
  EXPECT_EQ(get_message_body(*db, 3).value()->text_plain, "один\n  два");
  EXPECT_EQ(get_message(*db, 3).value()->snippet, "один\n  два");
  // Message 2 kept its own text, so words found only in its HTML table, such as "Итого", never
  // reach the index.
  EXPECT_EQ(found(*db, "Итого"), std::vector<int64_t>{});

  // Once: the list is worked off, and a later start finds nothing to do.
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM body_text_rebuild"), 0);
  // The list table is emptied by the first run, so a second run finds nothing and returns 0.
  EXPECT_EQ(rebuild_body_texts(*db), 0u);
}

}  // namespace
}  // namespace astel
