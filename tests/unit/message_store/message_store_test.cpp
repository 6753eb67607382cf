/*
 * Tests the message store against a fresh database for each test. It covers header storage and
 * what it writes into the messages table, the messages_fts search table and the contacts; body and
 * attachment storage inside transactions; lookups, flag and snooze updates and deletion; and
 * draining of the body_text_rebuild queue. The fixture makes one account and one INBOX folder
 * before each test, and its helpers store headers, read them back, run single-value SQL and FTS
 * MATCH queries. Each test starts from header(uid), a filled-in record, and changes only the
 * fields it checks.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../storage/temp_db.h"
#include "storage/contacts.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "support/sql_scalar.h"
#include "util/time.h"

namespace astel {
namespace {

class MessageStore : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a database.
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
    // The account address is in mixed case, and CollectsCorrespondentsButNotOwnAddresses relies on
    // own addresses being matched without regard to case.
    account = test::add_account(*db, "Me@Example.org");
    folder = *upsert_folder(*db, account, "INBOX", std::string("inbox"));
  }

  // The message id is built from the uid, for example uid 7 gives "m7@x", so different uids never
  // share a message id; the Cyrillic subject is what the search tests look for.
  HeaderRecord header(uint32_t uid) {
    HeaderRecord r;
    r.uid = uid;
    r.message_id = "m" + std::to_string(uid) + "@x";
    r.subject = "Отчёт за квартал";
    r.from_addr = "boss@corp.example";
    r.from_name = "Boss";
    r.to = "me@example.org";
    r.date = 1700000000;
    r.size = 1234;
    r.flags = {"seen"};
    return r;
  }
  // On failure this records a non-fatal failure with the error detail and returns 0, so the
  // calling test carries on to its later checks.
  int64_t store(const HeaderRecord& r) {
    auto id = store_header(*db, folder, r);
    EXPECT_TRUE(id) << (id ? "" : id.error().detail);
    return id ? *id : 0;
  }
  // get_message wraps an optional in a result, and both layers must hold a value; otherwise an
  // empty summary comes back after a recorded failure.
  MessageSummary get(int64_t id) {
    auto m = get_message(*db, id);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : MessageSummary{};
  }
  int64_t scalar(const std::string& sql) { return test::scalar(*db, sql); }
  // Reports whether the first column of the first row is NULL.
  bool is_null(const std::string& sql) {
    auto l = db->lock();
    auto st = l.prepare(sql);
    st.step_row();
    return st.is_null(0);
  }
  // The rows are ordered by rowid so they can be compared with vectors of ids, and the tests
  // compare those rowids directly with message ids from store().
  std::vector<int64_t> fts_match(const std::string& query) {
    auto l = db->lock();
    auto st = l.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid");
    st.bind(1, query);
    std::vector<int64_t> out;
    while (st.step()) out.push_back(st.i64(0));
    return out;
  }
  // The emails are sorted so the checks do not depend on the order in which contacts were added.
  std::vector<std::string> contact_emails() {
    std::vector<std::string> out;
    auto contacts = list_contacts(*db);
    for (auto& c : *contacts) out.push_back(c.email);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The body and the downloaded mark are written in one transaction, as when a body is fetched.
  // The false passed here leaves has_attachments unset, as BodyStoreAndDeletion shows.
  void open_body(int64_t id, std::optional<std::string> plain, std::optional<std::string> html,
                 std::optional<std::string> snippet) {
    auto r = db->transaction([&](Connection& tx) {
      upsert_message_body(tx, id, plain, html);
      mark_body_downloaded(tx, id, false, snippet);
    });
    ASSERT_TRUE(r);
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  int64_t account = 0;
  int64_t folder = 0;
};

// thread_key is the first reference, else In-Reply-To, else the message's own id, else null.
// references_ids joins the references with single spaces and is null when there are none.
TEST_F(MessageStore, ThreadKeyAndReferences) {
  struct Case {
    std::vector<std::string> references;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> message_id;
    std::optional<std::string> thread_key;
    std::optional<std::string> references_ids;
  };
  const std::vector<Case> cases = {
      {{"A@x", "B@x"}, "C@x", "D@x", "A@x", "A@x B@x"},
      {{}, "C@x", "D@x", "C@x", std::nullopt},
      {{}, std::nullopt, "D@x", "D@x", std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  uint32_t uid = 1;
  for (const auto& c : cases) {
    HeaderRecord r = header(uid++);
    r.references = c.references;
    r.in_reply_to = c.in_reply_to;
    r.message_id = c.message_id;
    MessageSummary m = get(store(r));
    EXPECT_EQ(m.thread_key, c.thread_key) << r.uid;
    EXPECT_EQ(m.references_ids, c.references_ids) << r.uid;
    EXPECT_EQ(m.message_id, c.message_id) << r.uid;
  }
}

TEST_F(MessageStore, ColumnsOfANewHeader) {
  HeaderRecord r = header(7);
  // The flags come back as a JSON array with the inner quotes escaped.
  r.flags = {"seen", "answered", "custom(\"a b\")"};
  r.cc = "a@x.example, b@x.example";
  int64_t id = store(r);
  MessageSummary m = get(id);
  EXPECT_EQ(m.folder_id, folder);
  EXPECT_EQ(m.account_id, account);
  EXPECT_EQ(m.uid, 7);
  EXPECT_EQ(m.flags, R"j(["seen","answered","custom(\"a b\")"])j");
  EXPECT_EQ(m.cc_addrs, "a@x.example, b@x.example");
  EXPECT_EQ(m.size_bytes, 1234);
  EXPECT_EQ(m.date_utc, 1700000000);
  EXPECT_EQ(m.snippet, std::nullopt);
  EXPECT_FALSE(m.body_downloaded);

  // A record with only a uid shows the defaults: flags "[]", size 0, empty address strings, and
  // null subject and date.
  HeaderRecord bare;
  bare.uid = 8;
  MessageSummary b = get(store(bare));
  EXPECT_EQ(b.flags, "[]");
  EXPECT_EQ(b.size_bytes, 0);
  EXPECT_EQ(b.to_addrs, "");  // never NULL
  EXPECT_EQ(b.cc_addrs, "");
  EXPECT_EQ(b.subject, std::nullopt);
  EXPECT_EQ(b.date_utc, std::nullopt);
  // The bare record has no subject, so a subject-column search finds only the first message.
  EXPECT_EQ(fts_match("subject:квартал"), std::vector<int64_t>{id});
}

// Storing the same uid again keeps the row id and replaces the server fields, but the snippet, the
// downloaded mark and the snooze time stay as they were.
TEST_F(MessageStore, StoringAgainKeepsIdAndLocalState) {
  int64_t id = store(header(5));
  open_body(id, "body words", std::nullopt, "a snippet");
  ASSERT_TRUE(set_snoozed_until(*db, id, 1800000000));

  HeaderRecord r = header(5);
  r.flags = {"flagged"};
  r.subject = "Новая тема";
  // An absent size is stored as 0 rather than keeping the earlier 1234.
  r.size.reset();
  EXPECT_EQ(store(r), id);
  MessageSummary m = get(id);
  EXPECT_EQ(m.flags, R"(["flagged"])");
  EXPECT_EQ(m.subject, "Новая тема");
  EXPECT_EQ(m.size_bytes, 0);
  EXPECT_EQ(m.snippet, "a snippet");
  EXPECT_TRUE(m.body_downloaded);
  EXPECT_EQ(m.snoozed_until, 1800000000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
}

// A server that answers a UID twice in one window: the later header wins, in one row and one search row.
TEST_F(MessageStore, AUidTwiceInOneWindowIsOneRow) {
  HeaderRecord first = header(9), again = header(9);
  again.subject = "Вторая версия";
  // Both records carry uid 9 and go into one call.
  auto stored = store_headers(*db, folder, std::vector<HeaderRecord>{first, again});
  ASSERT_TRUE(stored) << stored.error().detail;
  // Both slots succeed and point to the same row id.
  ASSERT_TRUE((*stored)[0] && (*stored)[1]);
  EXPECT_EQ(*(*stored)[0], *(*stored)[1]);
  EXPECT_EQ(get(*(*stored)[0]).subject, "Вторая версия");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'Вторая'"), 1);
}

// Opening a cached message answers from the cache, so a header refresh must not drop the body's
// words from the search row.
TEST_F(MessageStore, HeaderRefreshKeepsBodyInSearchRow) {
  int64_t plain = store(header(1));
  open_body(plain, "Встреча в понедельник", std::nullopt, std::nullopt);
  // The plain message's search row is given its body words directly. The HTML message's row only
  // gets its words when its header is stored again.
  ASSERT_TRUE(replace_fts_row(*db, plain, "Отчёт за квартал", "boss@corp.example", "Boss", "me@example.org",
                              "Встреча в понедельник"));
  int64_t html = store(header(2));
  open_body(html, std::nullopt, "<p>agenda <b>zebra</b></p>", std::nullopt);

  HeaderRecord again = header(1);
  again.subject = "Другая тема";
  // Re-storing the headers rebuilds each search row with a new subject but the body text read from
  // the cached body.
  store(again);
  store(header(2));
  EXPECT_EQ(fts_match("понедельник"), std::vector<int64_t>{plain});
  // "zebra" sits inside tags, so the body text taken from HTML must have the tags stripped.
  EXPECT_EQ(fts_match("zebra"), std::vector<int64_t>{html});
  EXPECT_EQ(fts_match("subject:другая"), std::vector<int64_t>{plain});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 2);

  // Without a cached body the row has an empty body text.
  int64_t header_only = store(header(3));
  // The header-only message's search row exists and its body_text is the empty string.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts WHERE rowid = " + std::to_string(header_only) +
                   " AND body_text = ''"),
            1);
}

TEST_F(MessageStore, CollectsCorrespondentsButNotOwnAddresses) {
  HeaderRecord own = header(1);
  // Surrounding spaces and letter case are ignored when own addresses are matched, so this sender
  // is not added.
  own.from_addr = "  ME@example.ORG ";
  own.to = "Friend@x.example,, other@y.example , me@example.org";
  own.cc = " ,cc@z.example";
  store(own);
  EXPECT_EQ(contact_emails(), (std::vector<std::string>{"cc@z.example", "friend@x.example", "other@y.example"}));

  HeaderRecord undated = header(2);
  undated.date.reset();
  undated.to = "";
  // With no Date header, last_seen_at falls back to the current time, so it is at least this
  // value.
  const int64_t before = unix_now();
  store(undated);
  auto contacts = list_contacts(*db);
  for (auto& c : *contacts) {
    if (c.email != "boss@corp.example") continue;
    EXPECT_EQ(c.name, "Boss");
    ASSERT_TRUE(c.last_seen_at);
    EXPECT_GE(*c.last_seen_at, before);
  }
  EXPECT_EQ(contact_emails().size(), 4u);
}

TEST_F(MessageStore, LookupsAndUpdates) {
  int64_t a = store(header(10));
  int64_t b = store(header(11));

  auto loc = get_message_location(*db, a);
  ASSERT_TRUE(loc && *loc);
  EXPECT_EQ(**loc, (MessageLocation{10, account, "INBOX", "inbox", std::nullopt, "Me@Example.org"}));
  // A missing id gives a successful call with an empty value, not an error; the same holds for a
  // message that has no body yet.
  EXPECT_FALSE(*get_message_location(*db, 999));
  EXPECT_FALSE(*get_message(*db, 999));
  EXPECT_FALSE(*get_message_body(*db, a));

  // Each pair is (row id, uid). Their order is not fixed, so they are sorted before comparing.
  auto uids = *cached_uids(*db, folder);
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::pair<int64_t, int64_t>>{{a, 10}, {b, 11}}));

  ASSERT_TRUE(update_message_flags(*db, a, R"(["flagged"])"));
  EXPECT_EQ(get(a).flags, R"(["flagged"])");
  ASSERT_TRUE(set_snoozed_until(*db, a, 1900000000));
  EXPECT_EQ(get(a).snoozed_until, 1900000000);
  // Passing no value clears the snooze time.
  ASSERT_TRUE(set_snoozed_until(*db, a, std::nullopt));
  EXPECT_EQ(get(a).snoozed_until, std::nullopt);
}

TEST_F(MessageStore, BodyStoreAndDeletion) {
  int64_t id = store(header(1));
  int64_t att = 0;
  auto r = db->transaction([&](Connection& tx) {
    upsert_message_body(tx, id, "plain", "<p>html</p>");
    // insert_attachment returns the new attachment id, which is later used to set the file path.
    att = insert_attachment(tx, id, std::string("отчёт.pdf"), std::string("application/pdf"), 2048, std::nullopt,
                            "2");
    insert_attachment(tx, id, std::nullopt, std::string("image/png"), 10, std::string("img1"), "3.1");
    // Passing true here sets has_attachments, which the check at 267 reads.
    mark_body_downloaded(tx, id, true, std::string("first snippet"));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(**get_message_body(*db, id), (MessageBody{id, "plain", "<p>html</p>"}));
  auto atts = *attachments_by_message(*db, id);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0], (Attachment{att, id, "отчёт.pdf", "application/pdf", 2048, std::nullopt, std::nullopt, "2"}));
  EXPECT_EQ(atts[1].content_id, "img1");
  EXPECT_EQ(atts[1].part_path, "3.1");
  ASSERT_TRUE(set_attachment_path(*db, att, "/tmp/отчёт.pdf"));
  EXPECT_EQ((*attachments_by_message(*db, id))[0].file_path, "/tmp/отчёт.pdf");
  EXPECT_TRUE(get(id).has_attachments);

  // Inlined images stay; an absent snippet keeps the stored one.
  db->lock().exec("UPDATE message_bodies SET html_with_images = 'inlined'");
  ASSERT_TRUE(db->transaction([&](Connection& tx) {
    // The plain text is replaced by null, the HTML is replaced, and html_with_images stays set.
    upsert_message_body(tx, id, std::nullopt, "<p>new</p>");
    mark_body_downloaded(tx, id, false, std::nullopt);
  }));
  EXPECT_EQ(**get_message_body(*db, id), (MessageBody{id, std::nullopt, "<p>new</p>"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_bodies WHERE html_with_images = 'inlined'"), 1);
  EXPECT_EQ(get(id).snippet, "first snippet");
  EXPECT_FALSE(get(id).has_attachments);

  // A failing statement rolls the whole body store back.
  auto failed = db->transaction([&](Connection& tx) {
    upsert_message_body(tx, id, "lost", std::nullopt);
    // Message 999 does not exist, so this insert fails and the transaction returns an error.
    insert_attachment(tx, 999, std::nullopt, std::nullopt, 0, std::nullopt, "1");  // no such message
  });
  EXPECT_FALSE(failed);
  // The text_plain written inside the failed transaction was rolled back and is still null.
  EXPECT_EQ((*get_message_body(*db, id))->text_plain, std::nullopt);

  // Deleting the message also removes its body, its attachments and its search row.
  ASSERT_TRUE(delete_message(*db, id));
  EXPECT_FALSE(*get_message(*db, id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_bodies"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages_fts"), 0);
}

// A window of headers is one transaction; a header the database refuses (a trigger here) is left out
// with its error and the others of the window stay, search rows and contacts included.
TEST_F(MessageStore, HeadersStoreInOneTransactionAndARefusedOneIsLeftOut) {
  // A TEMP trigger refuses only uid 3, which is the third record (index 2) of the window below.
  db->lock().exec(
      "CREATE TEMP TRIGGER refuse_uid_3 BEFORE INSERT ON main.messages WHEN NEW.uid = 3"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<HeaderRecord> records;
  for (uint32_t uid = 1; uid <= 5; ++uid) {
    HeaderRecord r = header(uid);
    r.from_addr = "s" + std::to_string(uid) + "@x.example";
    r.subject = "тема" + std::to_string(uid);
    records.push_back(r);
  }
  // Counting commits shows that the whole window is written as one transaction.
  test::CommitCounter counter(*db);
  auto stored = store_headers(*db, folder, records);
  EXPECT_EQ(counter.commits(), 1);
  ASSERT_TRUE(stored) << stored.error().detail;
  ASSERT_EQ(stored->size(), 5u);
  // Only index 2 fails; every other record has an id.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*stored)[i].has_value(), i != 2) << i;
  EXPECT_EQ((*stored)[2].error().kind, ErrorKind::Database);
  EXPECT_EQ((*stored)[2].error().detail, "refused");
  EXPECT_EQ(get((*stored)[3].value()).uid, 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(fts_match("subject:тема3"), std::vector<int64_t>{});
  // The records after the refused one are still stored and indexed.
  EXPECT_EQ(fts_match("subject:тема4"), std::vector<int64_t>{(*stored)[3].value()});
  EXPECT_EQ(contact_emails(), (std::vector<std::string>{"s1@x.example", "s2@x.example", "s4@x.example",
                                                        "s5@x.example"}));
  // One record alone answers with its own error.
  auto one = store_header(*db, folder, records[2]);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().detail, "refused");
}

TEST_F(MessageStore, ListedBodiesGetTextSnippetAndSearchRowAgain) {
  const int64_t joined = store(header(1));
  const int64_t own_text = store(header(2));
  const int64_t html_only = store(header(3));
  // The stored plain text "ЦенаСкидка" has no space between the two table cells.
  open_body(joined, "ЦенаСкидка", "<td>Цена</td><td>Скидка</td>", "ЦенаСкидка");
  open_body(own_text, "Своё письмо\n  с отступом", "<p>Своё</p><p>письмо</p>", "Своё письмо\n  с отступом");
  open_body(html_only, std::nullopt, "<td>Цена</td><td>Скидка</td>", "ЦенаСкидка");
  for (int64_t id : {joined, own_text, html_only}) {
    auto m = get(id);
    ASSERT_TRUE(replace_fts_row(*db, id, *m.subject, *m.from_addr, *m.from_name, *m.to_addrs,
                                id == own_text ? "Своё письмо с отступом" : "ЦенаСкидка"));
  }
  // Every message is queued for rebuilding, three in all.
  db->lock().exec("INSERT INTO body_text_rebuild (message_id) SELECT id FROM messages");
  // The search rows hold "ЦенаСкидка" as one token, so "скидка" alone finds nothing yet.
  ASSERT_EQ(fts_match("body_text:скидка"), std::vector<int64_t>{});

  std::vector<int64_t> seen;
  auto retext = [&](const ListedBody& b) -> std::optional<std::string> {
    seen.push_back(b.message_id);
    if (b.message_id == joined) {
      EXPECT_EQ(b.text_plain, "ЦенаСкидка");
      EXPECT_EQ(b.html_sanitized, "<td>Цена</td><td>Скидка</td>");
      return "Цена Скидка";
    }
    return std::nullopt;
  };
  test::CommitCounter counter(*db);
  // With a batch size of 2, the calls handle 2, then 1, then 0 queued messages, all inside one
  // commit.
  EXPECT_EQ(rewrite_listed_bodies(*db, 2, retext), 2u);
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM body_text_rebuild"), 1);
  EXPECT_EQ(rewrite_listed_bodies(*db, 2, retext), 1u);
  EXPECT_EQ(rewrite_listed_bodies(*db, 2, retext), 0u);
  // Each queued message is passed to retext exactly once, in id order.
  EXPECT_EQ(seen, (std::vector<int64_t>{joined, own_text, html_only}));

  auto body = [&](int64_t id) { return get_message_body(*db, id).value().value(); };
  EXPECT_EQ(body(joined).text_plain, "Цена Скидка");
  EXPECT_EQ(body(own_text).text_plain, "Своё письмо\n  с отступом");
  // When retext returns nothing, text_plain stays as it was, and here that is null.
  EXPECT_FALSE(body(html_only).text_plain.has_value());
  EXPECT_EQ(get(joined).snippet, "Цена Скидка");
  EXPECT_EQ(get(own_text).snippet, "Своё письмо\n  с отступом");
  // The HTML-only message gets its snippet again from its HTML, with the cell texts joined by a
  // space.
  EXPECT_EQ(get(html_only).snippet, "Цена Скидка");
  EXPECT_EQ(fts_match("body_text:скидка"), (std::vector<int64_t>{joined, html_only}));
  // "свое" matches "Своё" because the search tokenizer folds diacritics.
  EXPECT_EQ(fts_match("body_text:свое"), std::vector<int64_t>{own_text});  // still folded
  EXPECT_EQ(fts_match("subject:отчет"), (std::vector<int64_t>{joined, own_text, html_only}));
}

TEST(BodySnippet, TextAsItIsElseAnExcerptOfTheHtml) {
  std::string text = "a\n  b";
  // Each "ж" is two bytes in UTF-8, so the snippet's 160 characters take 5 + 155×2 = 315 bytes.
  for (int i = 0; i < 200; ++i) text += "ж";
  const std::string first = text.substr(0, 5 + 155 * 2);  // 160 characters, the line break and spaces kept
  EXPECT_EQ(body_snippet(text, "<p>other</p>"), first);
  // Without plain text, the snippet is the HTML's text with the blocks joined by single spaces.
  EXPECT_EQ(body_snippet(std::nullopt, "<p>one</p><p>two</p>"), "one two");
  EXPECT_EQ(body_snippet(std::nullopt, std::nullopt), std::nullopt);
}

TEST(FtsBodyText, PlainWholeHtmlExcerpted) {
  const std::string long_plain(50000, 'a');
  // Plain text is taken whole, with no length cap.
  EXPECT_EQ(fts_body_text(long_plain, "<p>x</p>").size(), 50000u);
  // 20,000 characters (not bytes) of text are taken, then white space is joined: 10,000 letters.
  std::string html;
  // Each chunk gives the text "ж " (two characters), so 20,000 characters cover 10,000 chunks.
  for (int i = 0; i < 30000; ++i) html += "<b>ж</b> ";
  std::string want = "ж";
  for (int i = 1; i < 10000; ++i) want += " ж";
  EXPECT_EQ(fts_body_text(std::nullopt, html), want);
  // Tags with no text between them give an empty string.
  EXPECT_EQ(fts_body_text(std::nullopt, "<br><hr>"), "");
  EXPECT_EQ(fts_body_text(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace astel
