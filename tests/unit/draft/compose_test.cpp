/*
 * Tests the composer's commands against a fresh database in a temporary directory: when a queued
 * message may go out, reading the interface's JSON into a DraftIn, turning that into a Draft,
 * queuing it with compose_send, giving back a failed one with compose_reopen and withdrawing a
 * queued one with compose_cancel. The fixture seeds account 1 so outbox rows can reference it, and
 * it reads rows back through SQL to check what was stored. Refused sends are checked to leave the
 * outbox empty.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "commands/compose.h"
#include "storage/database.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/json_keys.h"

namespace astel {
namespace {

class ComposeTest : public ::testing::Test {
 protected:
  // Account 1 is inserted so the outbox row written by compose_send satisfies its foreign key; any
  // other account_id fails with DB_ERROR, as the refusal test relies on.
  void SetUp() override {
    auto db = init_database(dir_.path);
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    db_->lock().exec(
        "INSERT INTO accounts (id, email, provider, auth_type, keyring_ref, created_at) "
        "VALUES (1, 'me@example.org', 'custom', 'password', 'astel_pw_me@example.org', 0)");
  }
  // The database is closed here, before the fixture's temporary directory goes away.
  void TearDown() override { db_.reset(); }

  // A minimal valid draft for account 1 with one recipient; each test changes fields on its own
  // copy.
  DraftIn draft() {
    DraftIn d;
    d.account_id = 1;
    d.from_email = "me@example.org";
    d.to = {"you@example.org"};
    d.subject = "Тема";
    return d;
  }

  struct Row {
    int64_t send_after;
    std::string status;
    std::string raw;
  };
  // Reads one outbox row by id and also checks that raw_mime is stored as a BLOB rather than TEXT.
  Row row(int64_t id) {
    auto l = db_->lock();
    auto st = l.prepare("SELECT send_after, status, raw_mime, typeof(raw_mime) FROM outbox WHERE id = ?1");
    st.bind(1, id).step_row();
    EXPECT_EQ(st.text(3), "blob");
    return {st.i64(0), st.text(1), st.blob(2)};
  }

  test::TempDir dir_{"astel-compose"};
  std::unique_ptr<Database> db_;
};

TEST(OutboxSendAfter, UndoWindowAndScheduledTime) {
  struct Case {
    std::optional<int64_t> undo, send_at;
    int64_t expected;
  };
  // Worked cases: no undo value gives now + 10, a negative one acts as 0, 600 is cut to now + 60,
  // and a send_at time wins over any undo window, even a time already past.
  const int64_t now = 1'700'000'000;
  const Case cases[] = {
      {std::nullopt, std::nullopt, now + 10}, {-5, std::nullopt, now},      {0, std::nullopt, now},
      {30, std::nullopt, now + 30},           {600, std::nullopt, now + 60}, {5, now + 3600, now + 3600},
      {std::nullopt, now - 100, now - 100},
  };
  for (const auto& c : cases) EXPECT_EQ(outbox_send_after(now, c.undo, c.send_at), c.expected);
}

TEST(DraftIn, ReadsTheInterfaceForm) {
  // Unknown keys are ignored, a null fromName reads as absent and a missing mimeType reads as
  // none.
  auto d = draft_in_from_json(nlohmann::json::parse(
      R"({"accountId":2,"fromEmail":"a@b","to":["x@y"],"fromName":null,"unknown":[1],
          "attachments":[{"filename":"f","content":"SGk="}]})"));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->account_id, 2);
  EXPECT_FALSE(d->from_name);
  ASSERT_EQ(d->attachments.size(), 1u);
  EXPECT_FALSE(d->attachments[0].mime_type);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case bad[] = {
      {R"({"fromEmail":"a"})", "missing field `accountId`"},
      {R"({"accountId":1,"fromEmail":"a","to":["x@y"],"to":["evil@y"]})", "duplicate field `to`"},
      {R"({"accountId":1,"fromEmail":"a","attachments":[{"filename":"f","content":"","mimeType":null,"mimeType":"x/y"}]})",
       "duplicate field `mimeType`"},
      {R"([1,"a"])", "invalid type: sequence, expected struct DraftIn"},
      {R"({"accountId":1,"fromEmail":"a","attachments":["SGk="]})",
       "invalid type: string \"SGk=\", expected struct DraftAttachmentIn"},
      // A bad value is named before a missing key, as the stored Draft's reader does.
      {R"({"to":[5]})", "invalid type: integer `5`, expected a string"},
      {R"({"accountId":1})", "missing field `fromEmail`"},
      {R"({"accountId":1.0,"fromEmail":"a"})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"accountId":1,"fromEmail":"a","subject":null})", "invalid type: null, expected a string"},
      {R"({"accountId":1,"fromEmail":"a","attachments":[{"filename":"f"}]})", "missing field `content`"},
  };
  for (const auto& c : bad) {
    // The bad cases go through parse_json_marking_duplicates, since a plain nlohmann parse keeps
    // one value per repeated key and the duplicate could not be reported; unlike the stored
    // Draft's reader, these messages carry no line and column.
    auto r = draft_in_from_json(parse_json_marking_duplicates(c.json).value());
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DraftIn, UndecodableAttachmentNamesFileAndDecoderText) {
  struct Case {
    const char* content;
    const char* message;
  };
  // Both cases fail on the second attachment while the first decodes, so the message must name the
  // attachment that failed; the text after the colon is the decoder's own, such as the newline
  // reported as symbol 10 at offset 2.
  const Case cases[] = {
      {"SGk", "Не удалось декодировать вложение «a.txt»: Invalid padding"},
      {"SG\nk=", "Не удалось декодировать вложение «a.txt»: Invalid symbol 10, offset 2."},
  };
  for (const auto& c : cases) {
    DraftIn in;
    in.attachments.push_back({"ok.txt", std::nullopt, "SGk="});
    in.attachments.push_back({"a.txt", "text/plain", c.content});
    auto r = draft_from_input(std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ErrorPayload{"INVALID", c.message}));
  }
}

TEST_F(ComposeTest, StoresQueuedRowThatReadsBack) {
  DraftIn in = draft();
  // The display name and the double space are kept, as the readback checks.
  in.to = {"Вы  <you@example.org>"};
  in.attachments.push_back({"a.bin", "application/x-thing", base64_encode(std::string("\0\1\2", 3))});
  // An undo window of 0 puts send_after at the current time; allowing two seconds absorbs a clock
  // tick during the call.
  int64_t before = std::time(nullptr);
  auto id = compose_send(*db_, in, 0, std::nullopt);
  ASSERT_TRUE(id) << id.error().message;
  Row r = row(*id);
  EXPECT_EQ(r.status, "queued");
  EXPECT_GE(r.send_after, before);
  EXPECT_LE(r.send_after, before + 2);
  // raw_mime holds the stored Draft JSON, so draft_from_json reads it back with the attachment as
  // raw bytes, NUL included.
  auto back = draft_from_json(r.raw);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to, std::vector<std::string>{"Вы  <you@example.org>"});  // stored as typed
  ASSERT_EQ(back->attachments.size(), 1u);
  EXPECT_EQ(back->attachments[0].content, std::string("\0\1\2", 3));
  EXPECT_EQ(back->subject, "Тема");
}

TEST_F(ComposeTest, RefusedSendsLeaveNoRow) {
  DraftIn blank = draft();
  // To holds only blank entries, including a no-break space and an ideographic space; the send is
  // refused with the no-recipient message even though Cc holds an address.
  blank.to = {"   ", "\u00a0\u3000"};
  blank.cc = {"cc@example.org"};
  auto r = compose_send(*db_, blank, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ErrorPayload{"INVALID", "Укажите хотя бы одного получателя"}));

  // A recipient that is no address is refused while the composer is still open, in To and in Cc.
  struct Bad {
    std::vector<std::string> to, cc;
    std::string entry;
  } bad[] = {{{"you@example.org", "ivan@"}, {}, "ivan@"}, {{"you@example.org"}, {"not an address"}, "not an address"}};
  for (const auto& b : bad) {
    DraftIn d = draft();
    d.to = b.to;
    d.cc = b.cc;
    auto refused = compose_send(*db_, d, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused) << b.entry;
    EXPECT_EQ(refused.error().code, "BUILD_ERROR");
    // Only the prefix is checked, since the rest of the message is the address parser's own text.
    EXPECT_EQ(refused.error().message.rfind("Неверный адрес получателя «" + b.entry + "»: ", 0), 0u) << refused.error().message;
  }

  DraftIn unknown = draft();
  unknown.account_id = 99;  // fails the foreign key
  auto u = compose_send(*db_, unknown, std::nullopt, std::nullopt);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().code, "DB_ERROR");

  // Zero rows shows that none of the refusals above queued anything.
  auto n = db_->with([](Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM outbox");
    st.step_row();
    return st.i64(0);
  });
  EXPECT_EQ(*n, 0);
}

// A NUL would cut the field or the text at every reader: refused before anything else is looked at,
// naming the field, and nothing is queued. Attachment bytes may hold any value (see above).
TEST_F(ComposeTest, NulInAnyFieldIsRefusedAndNothingIsQueued) {
  using namespace std::string_literals;
  // Each case pairs a captureless lambda, which converts to the function pointer, with the label
  // expected in the message; the s suffix keeps the embedded NUL, where a plain literal would end
  // at it, and body_text and body_html share one label.
  struct Case {
    void (*change)(DraftIn&);
    const char* field;
  } cases[] = {
      {[](DraftIn& d) { d.from_name = "Я\0"s; }, "Имя отправителя"},
      {[](DraftIn& d) { d.from_email = "me@example.org\0"s; }, "Адрес отправителя"},
      {[](DraftIn& d) { d.to = {"you@example.org", "a\0@b.c"s}; }, "Кому"},
      {[](DraftIn& d) { d.to = {"\0"s}; }, "Кому"},  // before the check for a visible recipient
      {[](DraftIn& d) { d.cc = {"a\0@b.c"s}; }, "Копия"},
      {[](DraftIn& d) { d.subject = "Тема\0хвост"s; }, "Тема"},
      {[](DraftIn& d) { d.body_text = "Первая часть\0Вторая часть"s; }, "Текст письма"},
      {[](DraftIn& d) { d.body_html = "<p>Первая\0Вторая</p>"s; }, "Текст письма"},
      {[](DraftIn& d) { d.in_reply_to = "<a@b>\0"s; }, "In-Reply-To"},
      {[](DraftIn& d) { d.references = "<a@b>\0<c@d>"s; }, "References"},
      {[](DraftIn& d) { d.attachments = {{"a\0.txt"s, std::nullopt, "SGk="}}; }, "Имя вложения"},
      {[](DraftIn& d) { d.attachments = {{"a.txt", "text/plain\0"s, "SGk="}}; }, "Тип вложения"},
  };
  for (const auto& c : cases) {
    DraftIn d = draft();
    c.change(d);
    auto r = compose_send(*db_, d, 0, std::nullopt);
    ASSERT_FALSE(r) << c.field;
    // Every case gives the same INVALID form, only the label varying.
    EXPECT_EQ(r.error(), (ErrorPayload{"INVALID", std::string("Недопустимый символ NUL в поле «") + c.field + "»"}));
  }
  auto n = db_->with([](Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM outbox");
    st.step_row();
    return st.i64(0);
  });
  EXPECT_EQ(*n, 0);
}

// A failed message comes back in the form the composer sends, attachments in base64, so it can be
// mended and sent again; a row that did not fail is not offered.
TEST_F(ComposeTest, ReopenGivesBackAFailedMessage) {
  DraftIn in = draft();
  in.cc = {"copy@example.org"};
  in.body_text = "Текст";
  in.body_html = "<p>Текст</p>";
  in.in_reply_to = "<a@b>";
  // The PDF bytes include a NUL and 0xff, and the second attachment has no type and empty content,
  // to show how each comes back.
  in.attachments.push_back({"отчёт.pdf", "application/pdf", base64_encode(std::string("%PDF\0\xff", 6))});
  in.attachments.push_back({"raw", std::nullopt, ""});
  auto id = compose_send(*db_, in, 0, std::nullopt);
  ASSERT_TRUE(id) << id.error().message;
  // While the row is still queued it is not offered; the status is then set to failed directly in
  // SQL.
  EXPECT_EQ(compose_reopen(*db_, *id).error(), (ErrorPayload{"NOT_FOUND", "Неотправленное письмо не найдено"}));
  db_->lock().prepare("UPDATE outbox SET status = 'failed', error = 'x' WHERE id = ?1").bind(1, *id).run();
  auto back = compose_reopen(*db_, *id);
  ASSERT_TRUE(back) << back.error().message;
  // Keys come back in the stored order, with null for unset optional fields and attachment content
  // as base64 strings rather than byte arrays.
  EXPECT_EQ(back->dump(),
            R"({"accountId":1,"fromName":null,"fromEmail":"me@example.org","to":["you@example.org"],)"
            R"("cc":["copy@example.org"],"subject":"Тема","bodyText":"Текст","bodyHtml":"<p>Текст</p>",)"
            R"("inReplyTo":"<a@b>","references":null,"attachments":[{"filename":"отчёт.pdf","mimeType":"application/pdf",)"
            R"("content":")" + base64_encode(std::string("%PDF\0\xff", 6)) +
                R"("},{"filename":"raw","mimeType":null,"content":""}]})");
  // What the composer sends again reads as the same message.
  auto again = draft_in_from_json(nlohmann::json::parse(back->dump()));
  ASSERT_TRUE(again) << again.error();
  // Both sides go through draft_from_input, so the reopened form must decode to the same Draft as
  // the original input.
  EXPECT_EQ(draft_from_input(*again).value(), draft_from_input(in).value());

  EXPECT_EQ(compose_reopen(*db_, 12345).error().code, "NOT_FOUND");
  // A lone brace in raw_mime makes the stored JSON unreadable, which reopen reports as INVALID
  // rather than NOT_FOUND.
  db_->lock().prepare("UPDATE outbox SET raw_mime = CAST('{' AS BLOB) WHERE id = ?1").bind(1, *id).run();
  EXPECT_EQ(compose_reopen(*db_, *id).error().code, "INVALID");
}

TEST_F(ComposeTest, CancelOnlyWhileQueued) {
  auto id = compose_send(*db_, draft(), std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  // The first cancel turns the queued row into cancelled; a second one, or an unknown id, returns
  // false rather than an error.
  EXPECT_EQ(compose_cancel(*db_, *id).value(), true);
  EXPECT_EQ(compose_cancel(*db_, *id).value(), false);
  EXPECT_EQ(compose_cancel(*db_, 12345).value(), false);
  EXPECT_EQ(row(*id).status, "cancelled");
}

}  // namespace
}  // namespace astel
