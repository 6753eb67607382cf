/*
 * Tests the stored JSON form of a Draft: draft_to_json writes compact JSON with keys in a fixed
 * order, null for unset optional fields and attachment bytes as arrays of numbers, and
 * draft_from_json reads that back exactly. The reader also takes an 11-element array in the same
 * order, ignores unknown keys, fills missing optional ones with empty values, and reports each
 * error with a line and column.
 */
#include <gtest/gtest.h>

#include "models/draft.h"

namespace astel {
namespace {

// Every field holds awkward content: quotes, newline, tab and backslash in the subject, CRLF and a
// control byte in the body, and attachment bytes with NUL and 0xff, so each needs escaping or byte
// encoding.
Draft sample() {
  Draft d;
  d.account_id = 7;
  d.from_name = "Иван Петров";
  d.from_email = "ivan@example.org";
  d.to = {"a@example.org", "Боб <bob@example.org>"};
  d.cc = {"c@example.org"};
  d.subject = "Привет \"мир\"\n\t\\";
  d.body_text = "строка 1\r\nстрока 2\x01";
  d.body_html = "<p>привет</p>";
  d.in_reply_to = "<x@y>";
  d.references = "<a@b> <x@y>";
  d.attachments.push_back({"отчёт.pdf", "application/pdf", std::string("\x00\x01\xff\x48\x69", 5)});
  d.attachments.push_back({"empty.bin", std::nullopt, ""});
  return d;
}

TEST(DraftJson, StoredFormIsCompactOrderedWithByteArrays) {
  Draft d;
  d.account_id = 1;
  d.from_email = "a@b.c";
  d.attachments.push_back({"x", std::nullopt, "Hi"});
  // The content "Hi" is written as its byte values [72,105].
  EXPECT_EQ(draft_to_json(d),
            R"({"accountId":1,"fromName":null,"fromEmail":"a@b.c","to":[],"cc":[],"subject":"","bodyText":"",)"
            R"("bodyHtml":null,"inReplyTo":null,"references":null,)"
            R"("attachments":[{"filename":"x","mimeType":null,"content":[72,105]}]})");
}

TEST(DraftJson, RoundTripsFieldForField) {
  Draft d = sample();
  auto back = draft_from_json(draft_to_json(d));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);

  Draft empty;
  empty.from_email = "a@b";
  // A Draft with only from_email set also round-trips, with its empty lists and absent optionals.
  auto e = draft_from_json(draft_to_json(empty));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, empty);
}

TEST(DraftJson, MissingOptionalKeysTakeEmptyValues) {
  // Surrounding whitespace, keys out of order and a nested unknown value are all accepted.
  auto d = draft_from_json(R"(  {"fromEmail":"a@b","accountId":3,"extra":{"deep":[1,{"x":null}]},"fromName":null} )");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->account_id, 3);
  EXPECT_FALSE(d->from_name);
  EXPECT_TRUE(d->to.empty());
  EXPECT_TRUE(d->cc.empty());
  EXPECT_TRUE(d->attachments.empty());
  EXPECT_EQ(d->subject, "");
  EXPECT_FALSE(d->body_html);
  EXPECT_FALSE(d->references);
}

TEST(DraftJson, ArrayFormsAreAccepted) {
  // Elements follow the stored key order from accountId to attachments, and an attachment is
  // itself an array of filename, type and bytes.
  auto d = draft_from_json(
      R"([5,null,"a@b",["t@x"],[],"s","b",null,null,null,[["f.txt","text/plain",[104,105]]]])");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->account_id, 5);
  ASSERT_EQ(d->attachments.size(), 1u);
  EXPECT_EQ(d->attachments[0].content, "hi");
}

TEST(DraftJson, ReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The column is where reading stopped: {"accountId":1} is 15 characters, so the missing field is
  // reported at column 15, and empty input gives column 0. An integer one past the largest i64 is
  // an invalid value, not an invalid type.
  const Case cases[] = {
      {R"({"accountId":1})", "missing field `fromEmail` at line 1 column 15"},
      {R"({"fromEmail":"a"})", "missing field `accountId` at line 1 column 17"},
      {"{\n\"accountId\":1,\n\"fromEmail\":\"a\",\"subject\":null}",
       "invalid type: null, expected a string at line 3 column 31"},
      {R"({"accountId":1.5,"fromEmail":"a"})", "invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {R"({"accountId":"1","fromEmail":"a"})", "invalid type: string \"1\", expected i64 at line 1 column 17"},
      {R"({"accountId":9223372036854775808,"fromEmail":"a"})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"accountId":1,"fromEmail":"a","to":null})", "invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"accountId":1,"accountId":2,"fromEmail":"a"})", "duplicate field `accountId` at line 1 column 27"},
      {R"({"accountId":1,"fromEmail":"a"} x)", "trailing characters at line 1 column 33"},
      {R"([1,null,"a"])", "invalid length 3, expected struct Draft with 11 elements at line 1 column 12"},
      {R"({"accountId":1,"fromEmail":"a","attachments":[{"filename":"f","content":[256]}]})",
       "invalid value: integer `256`, expected u8 at line 1 column 77"},
      {R"({"accountId":1,"fromEmail":"a","attachments":[{"filename":"f","content":"SGk="}]})",
       "invalid type: string \"SGk=\", expected a sequence at line 1 column 79"},
      {R"({"accountId":1,"fromEmail":"a","attachments":[{"content":[]}]})",
       "missing field `filename` at line 1 column 60"},
      {R"({"accountId":1,"fromEmail":"a","attachments":[{"filename":"f"}]})",
       "missing field `content` at line 1 column 62"},
      {R"({"accountId":1,"fromEmail":"a","attachments":[{"filename":"f","content":[],"content":[]}]})",
       "duplicate field `content` at line 1 column 85"},
      {"xyz", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"accountId":1,"fromEmail":"a")", "EOF while parsing an object at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto d = draft_from_json(c.input);
    ASSERT_FALSE(d) << c.input;
    EXPECT_EQ(d.error(), c.error) << c.input;
  }
}

TEST(DraftJson, LargeAttachmentRoundTrips) {
  Draft d;
  d.from_email = "a@b";
  // Three mebibytes of varied bytes, starting with a NUL, check that a large byte array writes and
  // reads back whole.
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 256);
  d.attachments.push_back({"big.bin", std::nullopt, big});
  auto back = draft_from_json(draft_to_json(d));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->attachments[0].content, big);
}

}  // namespace
}  // namespace astel
