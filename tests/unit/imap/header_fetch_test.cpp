// HeaderRecord from FETCH items: a table of header blocks and what they must give.
#include <gtest/gtest.h>

#include "core/imap/header_fetch.h"

using namespace astel::imap;

namespace {

FetchData item(uint32_t uid, std::optional<std::string> header, std::vector<Flag> flags = {}) {
  FetchData f;
  f.uid = uid;
  f.flags = std::move(flags);
  f.rfc822_size = 1234;
  if (header)
    f.sections.push_back(BodySection{"BODY", "HEADER.FIELDS (MESSAGE-ID SUBJECT)", std::nullopt, std::move(*header)});
  return f;
}

TEST(HeaderRecord, Table) {
  struct Case {
    const char* name;
    std::string header;
    HeaderRecord want;  // uid 1, size 1234 added below
  };
  // Builds the expected record from uid 1 and size 1234, matching what item(1, ...) puts in, so
  // each case fills only the fields its header sets; every other field keeps its default, and the
  // whole-record comparison below checks that nothing extra was set.
  auto rec = [](auto&& fill) {
    HeaderRecord r;
    r.uid = 1;
    r.size = 1234;
    fill(r);
    return r;
  };
  std::vector<Case> cases = {
      {"basic",
       "Message-ID: <abc@x.test>\r\nSubject: Hello\r\nFrom: \"Ann Lee\" <ann@x.test>\r\n"
       "To: bob@x.test, Carol <carol@x.test>\r\nCc: dan@x.test\r\nDate: Mon, 2 Jan 2006 15:04:05 -0700\r\n\r\n",
       rec([](HeaderRecord& r) {
         r.message_id = "abc@x.test";
         r.subject = "Hello";
         r.from_name = "Ann Lee";
         r.from_addr = "ann@x.test";
         r.to = "bob@x.test, carol@x.test";
         r.cc = "dan@x.test";
         // Mon, 2 Jan 2006 15:04:05 at -0700 is 22:04:05 UTC, so date holds the epoch seconds of
         // that UTC moment, not of the local clock time.
         r.date = 1136239445;
       })},
      {"first subject wins and encoded words decode",
       "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?= =?UTF-8?Q?_=D0=BC=D0=B8=D1=80?=\r\nSubject: second\r\n\r\n",
       rec([](HeaderRecord& r) { r.subject = "Привет мир"; })},
      {"padded base64 words in subject and names",
       "Subject: =?utf-8?b?0J/RgNA=?= =?utf-8?b?uNCy0LXRgg==?=\r\n"
       "From: =?utf-8?b?0JDQu9C10Lo=?= =?utf-8?b?0YHQsNC90LTRgCDQmNCy0LDQvdC+0LI=?= <alex@x.test>\r\n"
       "To: \"=?utf-8?b?YWI=?= =?utf-8?b?Y2Q=?=\" <ab@x.test>, (c) cd@x.test\r\n\r\n",
       rec([](HeaderRecord& r) {
         r.subject = "Привет";
         r.from_name = "Александр Иванов";
         r.from_addr = "alex@x.test";
         r.to = "ab@x.test, cd@x.test";
       })},
      {"folded subject",
       "Subject: a long\r\n subject line\r\n\r\n", rec([](HeaderRecord& r) { r.subject = "a long subject line"; })},
      {"from group gives its first member",
       "From: Team: Ann <ann@x.test>, bob@x.test;\r\n\r\n",
       rec([](HeaderRecord& r) {
         r.from_name = "Ann";
         r.from_addr = "ann@x.test";
       })},
      {"from list: the first named address",
       "From: Ann <ann@x.test>, bob@x.test\r\n\r\n",
       rec([](HeaderRecord& r) {
         r.from_name = "Ann";
         r.from_addr = "ann@x.test";
       })},
      {"bare from has no name",
       "From: bob@x.test\r\n\r\n", rec([](HeaderRecord& r) { r.from_addr = "bob@x.test"; })},
      {"to with groups keeps members, drops group names",
       "To: undisclosed-recipients:;\r\nCc: G: a@x.test, B <b@x.test>;, c@x.test\r\n\r\n",
       rec([](HeaderRecord& r) { r.cc = "a@x.test, b@x.test, c@x.test"; })},
      {"references and in-reply-to",
       "References: <r1@x.test>\r\n <r2@x.test>\r\nIn-Reply-To: <p1@x.test> <p2@x.test>\r\n\r\n",
       rec([](HeaderRecord& r) {
         // References gives every id across its folded lines with the angle brackets stripped,
         // while In-Reply-To keeps only its first id.
         r.references = {"r1@x.test", "r2@x.test"};
         r.in_reply_to = "p1@x.test";
       })},
      {"in-reply-to text without ids is kept as one text",
       "In-Reply-To: your message of Monday\r\n\r\n",
       rec([](HeaderRecord& r) { r.in_reply_to = "your message of Monday"; })},
      {"empty id headers give no ids (no shared empty thread key)",
       "Message-ID: \r\nIn-Reply-To:\r\nReferences:  \r\n\r\n", rec([](HeaderRecord&) {})},
      {"unparsable date stays absent", "Date: not a date at all\r\nSubject: s\r\n\r\n",
       rec([](HeaderRecord& r) { r.subject = "s"; })},
      {"date in UTC", "Date: Thu, 01 Jan 1970 00:01:00 +0000\r\n\r\n", rec([](HeaderRecord& r) { r.date = 60; })},
      {"unlabelled 8-bit subject in windows-1251", "Subject: \xcf\xf0\xe8\xe2\xe5\xf2\r\n\r\n",
       rec([](HeaderRecord& r) { r.subject = "Привет"; })},
      {"header block without the closing blank line", "Subject: cut",
       rec([](HeaderRecord& r) { r.subject = "cut"; })},
  };
  // The field-by-field checks come first so a failure names the field; the whole-record check at
  // the end also covers uid, size and flags, which the others do not list.
  for (const auto& c : cases) {
    HeaderRecord got = parse_header_fetch(item(1, c.header));
    EXPECT_EQ(got.message_id, c.want.message_id) << c.name;
    EXPECT_EQ(got.subject, c.want.subject) << c.name;
    EXPECT_EQ(got.from_name, c.want.from_name) << c.name;
    EXPECT_EQ(got.from_addr, c.want.from_addr) << c.name;
    EXPECT_EQ(got.to, c.want.to) << c.name;
    EXPECT_EQ(got.cc, c.want.cc) << c.name;
    EXPECT_EQ(got.date, c.want.date) << c.name;
    EXPECT_EQ(got.references, c.want.references) << c.name;
    EXPECT_EQ(got.in_reply_to, c.want.in_reply_to) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Header blocks as real mail writes them: what comes before the first field is skipped, and a
// field the message holds once is read from its first occurrence.
TEST(HeaderRecord, LeadingLinesAndRepeatedFields) {
  // Leading white-space lines and a UTF-8 byte-order mark are skipped before the first field, and
  // an indented first line is read as a field rather than as a continuation; a truly empty first
  // line still ends the header, leaving every field unset.
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> from_name, from_addr, subject;
  } cases[] = {
      {"indented first field", " From: Ann <ann@x.test>\r\nSubject: s\r\n\r\n", "Ann", "ann@x.test", "s"},
      {"indented and folded first field", "\tFrom: Ann\r\n <ann@x.test>\r\n\r\n", "Ann", "ann@x.test", std::nullopt},
      {"lines of only white space first", "  \r\n\t\r\nSubject: s\r\nFrom: ann@x.test\r\n\r\n", std::nullopt,
       "ann@x.test", "s"},
      {"byte-order mark first", "\xEF\xBB\xBF" "From: Ann <ann@x.test>\r\n\r\n", "Ann", "ann@x.test", std::nullopt},
      {"mark, blank line and indented field", "\xEF\xBB\xBF \r\n Subject: s\r\n\r\n", std::nullopt, std::nullopt, "s"},
      {"an empty line first ends the header", "\r\nFrom: ann@x.test\r\n\r\n", std::nullopt, std::nullopt,
       std::nullopt},
      {"white space, then the empty line", "  \r\n\r\nFrom: ann@x.test\r\n\r\n", std::nullopt, std::nullopt,
       std::nullopt},
      {"first of two from fields",
       "From: Ann <ann@x.test>\r\nFrom: Should be Ignored\r\n <ignored@x.test>\r\nSubject: one\r\n"
       "Subject: two\r\n\r\n",
       "Ann", "ann@x.test", "one"},
      {"a repeat after folded first", "Subject: a\r\n b\r\nSubject: c\r\n d\r\n\r\n", std::nullopt, std::nullopt,
       "a b"},
  };
  for (const auto& c : cases) {
    HeaderRecord got = parse_header_fetch(item(1, c.header));
    EXPECT_EQ(got.from_name, c.from_name) << c.name;
    EXPECT_EQ(got.from_addr, c.from_addr) << c.name;
    EXPECT_EQ(got.subject, c.subject) << c.name;
  }

  // Each of these fields appears twice with different values; the checks below show To, Cc, Date
  // and Message-ID keep the first while References and In-Reply-To keep the last.
  const std::string repeated =
      "To: a@x.test\r\nCc: b@x.test\r\nDate: Thu, 01 Jan 1970 00:01:00 +0000\r\nMessage-ID: <one@x.test>\r\n"
      "References: <r1@x.test>\r\nIn-Reply-To: <p1@x.test>\r\nTo: c@x.test\r\nCc: d@x.test\r\n"
      "Date: Thu, 01 Jan 1970 00:02:00 +0000\r\nMessage-ID: <two@x.test>\r\nReferences: <r2@x.test>\r\n"
      "In-Reply-To: <p2@x.test>\r\n\r\n";
  HeaderRecord got = parse_header_fetch(item(1, repeated));
  EXPECT_EQ(got.to, "a@x.test");
  EXPECT_EQ(got.cc, "b@x.test");
  // 60 is the first Date, 00:01 UTC; the second would have given 120.
  EXPECT_EQ(got.date, 60);
  EXPECT_EQ(got.message_id, "one@x.test");
  // The thread fields keep their last occurrence.
  EXPECT_EQ(got.references, (std::vector<std::string>{"r2@x.test"}));
  EXPECT_EQ(got.in_reply_to, "p2@x.test");
}

TEST(HeaderRecord, ItemWithoutHeaderBlock) {
  // With no header section the record carries only uid, size and flags; flag_from_atom turns the
  // IMAP atom \Seen into the stored name seen.
  HeaderRecord r = parse_header_fetch(item(9, std::nullopt, {flag_from_atom("\\Seen")}));
  HeaderRecord want;
  want.uid = 9;
  want.size = 1234;
  want.flags = {"seen"};
  EXPECT_EQ(r, want);
  // A default FetchData still parses, to a record with uid 0.
  EXPECT_EQ(parse_header_fetch(FetchData{}).uid, 0u);
}

TEST(HeaderRecord, FlagNames) {
  struct Case {
    const char* atom;
    std::optional<std::string> name;  // none: not stored
  } cases[] = {
      {"\\Seen", "seen"},       {"\\ANSWERED", "answered"}, {"\\Flagged", "flagged"}, {"\\Deleted", "deleted"},
      {"\\Draft", "draft"},     {"\\*", "maycreate"},       {"$Work", "custom(\"$work\")"},
      {"NonJunk", "custom(\"nonjunk\")"},                   {"\\Important", "custom(\"\\\\important\")"},
      // A session flag: the first session to see a message gets it, so it says nothing of the message.
      {"\\Recent", std::nullopt}, {"\\RECENT", std::nullopt},
  };
  // System flags lose the backslash and are lowercased, \* becomes maycreate, and any other atom
  // is lowercased and wrapped as custom("..."), with a backslash in it doubled inside the quotes.
  for (const auto& c : cases) EXPECT_EQ(stored_flag_name(flag_from_atom(c.atom)), c.name) << c.atom;

  std::vector<Flag> fetched;
  for (const char* a : {"\\Recent", "\\Seen", "$Work"}) fetched.push_back(flag_from_atom(a));
  // stored_flag_names drops \Recent and keeps the others in their fetched order;
  // parse_header_fetch stores exactly that list.
  EXPECT_EQ(stored_flag_names(fetched), (std::vector<std::string>{"seen", "custom(\"$work\")"}));
  EXPECT_EQ(parse_header_fetch(item(3, std::nullopt, fetched)).flags, stored_flag_names(fetched));
}

TEST(HeaderRecord, KeepNewHeaders) {
  // The uids are out of order, so the result below shows the input order is kept.
  std::vector<FetchData> items = {item(101, "Subject: b\r\n\r\n"), item(100, std::nullopt), item(102, std::nullopt)};
  // With 100 as the bound, the item with uid 100 is dropped while 101 and 102 are kept and parsed
  // into records, as the subject of the first shows.
  auto kept = keep_new_headers(items, 100);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].uid, 101u);
  EXPECT_EQ(kept[0].subject, "b");
  EXPECT_EQ(kept[1].uid, 102u);
}

}  // namespace
