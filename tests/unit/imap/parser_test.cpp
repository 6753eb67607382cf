// The response reader and parser on bytes alone.
#include <gtest/gtest.h>

#include "core/imap/imap_parser.h"
#include "core/imap/imap_reader.h"

using namespace astel::imap;

namespace {

// Parses bytes the test expects to be valid; on failure it records the parser's detail and returns
// an OtherData placeholder, so a later std::get of another alternative throws and gtest reports
// the case instead of reading a missing value.
Response parse_ok(std::string_view bytes) {
  auto r = parse_response(bytes);
  EXPECT_TRUE(r) << bytes << " -> " << (r ? "" : r.error().imap.detail);
  return r ? *r : Response{OtherData{"<failed>"}};
}

TEST(ImapParser, StatusLinesWithCodes) {
  // code and args are compared as empty strings when the line has no bracketed code; the cases
  // cover a lower-case status word, untagged lines with an empty tag, a bare OK with no text, and
  // text bytes that are not UTF-8, each replaced by the same three-byte sequence.
  struct Case {
    std::string in, tag;
    Status status;
    std::string code, args, text;
  } cases[] = {
      {"a1 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\r\n", "a1", Status::Ok, "CAPABILITY", "IMAP4rev1 UIDPLUS",
       "Logged in"},
      {"a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", "a2", Status::No, "AUTHENTICATIONFAILED", "",
       "Authentication failed."},
      {"a3 bad Error in IMAP command\r\n", "a3", Status::Bad, "", "", "Error in IMAP command"},
      {"* OK [UIDVALIDITY 1700000000] UIDs valid\r\n", "", Status::Ok, "UIDVALIDITY", "1700000000", "UIDs valid"},
      {"* OK [PERMANENTFLAGS (\\Answered \\*)] Limited\r\n", "", Status::Ok, "PERMANENTFLAGS", "(\\Answered \\*)",
       "Limited"},
      {"* BYE going away\r\n", "", Status::Bye, "", "", "going away"},
      {"* PREAUTH ready\r\n", "", Status::Preauth, "", "", "ready"},
      {"a4 OK\r\n", "a4", Status::Ok, "", "", ""},
      {"a5 NO \xff\xfe bad bytes\r\n", "a5", Status::No, "", "", "\xEF\xBF\xBD\xEF\xBF\xBD bad bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_ok(c.in);
    auto* st = std::get_if<StatusResponse>(&r);
    ASSERT_TRUE(st) << c.in;
    EXPECT_EQ(st->tag, c.tag) << c.in;
    EXPECT_EQ(st->status, c.status) << c.in;
    EXPECT_EQ(st->code ? st->code->name : "", c.code) << c.in;
    EXPECT_EQ(st->code ? st->code->args : "", c.args) << c.in;
    EXPECT_EQ(st->text, c.text) << c.in;
  }
}

TEST(ImapParser, UntaggedData) {
  // Names keep their case and order, and an AUTH= entry stays one name.
  auto caps = std::get<Capabilities>(parse_ok("* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\n"));
  EXPECT_EQ(caps.names, (std::vector<std::string>{"IMAP4rev1", "IDLE", "AUTH=PLAIN"}));
  EXPECT_EQ(std::get<Exists>(parse_ok("* 23 EXISTS\r\n")).count, 23u);
  EXPECT_EQ(std::get<Recent>(parse_ok("* 0 RECENT\r\n")).count, 0u);
  EXPECT_EQ(std::get<Expunge>(parse_ok("* 4 EXPUNGE\r\n")).seq, 4u);
  EXPECT_EQ(std::get<SearchResult>(parse_ok("* SEARCH 2 84 882\r\n")).ids, (std::vector<uint32_t>{2, 84, 882}));
  EXPECT_TRUE(std::get<SearchResult>(parse_ok("* SEARCH\r\n")).ids.empty());
  // A trailing parenthesised MODSEQ after the ids is not counted as an id.
  EXPECT_EQ(std::get<SearchResult>(parse_ok("* SEARCH 1 2 (MODSEQ 917162500)\r\n")).ids.size(), 2u);
  auto flags = std::get<MailboxFlags>(parse_ok("* FLAGS (\\Answered \\Seen $Junk)\r\n"));
  ASSERT_EQ(flags.flags.size(), 3u);
  EXPECT_EQ(flags.flags[2], (Flag{Flag::Kind::Custom, "$Junk"}));
  // An untagged response the parser has no type for becomes OtherData holding its name.
  EXPECT_EQ(std::get<OtherData>(parse_ok("* ENABLED CONDSTORE\r\n")).name, "ENABLED");
  // A continuation with or without the space before its text gives empty text.
  EXPECT_EQ(std::get<Continuation>(parse_ok("+ \r\n")).text, "");
  EXPECT_EQ(std::get<Continuation>(parse_ok("+\r\n")).text, "");
  EXPECT_EQ(std::get<Continuation>(parse_ok("+ Ready for literal data\r\n")).text, "Ready for literal data");
}

TEST(ImapParser, StatusItems) {
  // Item names come out upper-case whatever the server sent; 4294967295, the largest 32-bit value,
  // still fits, and the mailbox may be an atom, a quoted string or a literal.
  struct Case {
    std::string in, mailbox;
    std::vector<std::pair<std::string, uint32_t>> items;
  } cases[] = {
      {"* STATUS INBOX (UIDNEXT 12)\r\n", "INBOX", {{"UIDNEXT", 12}}},
      {"* STATUS \"INBOX\" (MESSAGES 3 uidnext 4294967295 UIDVALIDITY 7)\r\n", "INBOX",
       {{"MESSAGES", 3}, {"UIDNEXT", 4294967295u}, {"UIDVALIDITY", 7}}},
      // A 64-bit value is left out; the rest still counts.
      {"* STATUS {5}\r\nIN BX (HIGHESTMODSEQ 90000000000 UIDNEXT 5 )\r\n", "IN BX", {{"UIDNEXT", 5}}},
      {"* STATUS INBOX ()\r\n", "INBOX", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_ok(c.in);
    auto* ms = std::get_if<MailboxStatus>(&r);
    ASSERT_TRUE(ms) << c.in;
    EXPECT_EQ(ms->mailbox, c.mailbox) << c.in;
    EXPECT_EQ(ms->items, c.items) << c.in;
  }
  // item() matches names without regard to case and is empty when the item is absent.
  EXPECT_EQ(std::get<MailboxStatus>(parse_ok("* STATUS INBOX (UIDNEXT 9)\r\n")).item("uidnext"), 9u);
  EXPECT_FALSE(std::get<MailboxStatus>(parse_ok("* STATUS INBOX (MESSAGES 9)\r\n")).item("UIDNEXT"));
  // A missing list, a name with no value, a value that is not a number and an unclosed list each
  // fail the whole response.
  for (const char* bad : {"* STATUS INBOX\r\n", "* STATUS INBOX (UIDNEXT)\r\n", "* STATUS INBOX (UIDNEXT x)\r\n",
                          "* STATUS INBOX (UIDNEXT 1\r\n"})
    EXPECT_FALSE(parse_response(bad)) << bad;
}

TEST(ImapParser, ListKeepsNameBytes) {
  // The name comes back as the server's bytes: quoted-string escapes are undone, a literal keeps
  // its CR LF and quotes, a name in modified UTF-7 is not decoded, and brackets are allowed in an
  // atom; NIL as delimiter gives no delimiter.
  struct Case {
    std::string in;
    std::vector<std::string> attrs;
    std::optional<char> delim;
    std::string name;
  } cases[] = {
      {"* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n", {"\\HasNoChildren", "\\Sent"}, '/', "Sent"},
      {"* LIST () \".\" \"we\\\"ird\\\\name\"\r\n", {}, '.', "we\"ird\\name"},
      {"* LIST (\\Noselect) NIL \"\"\r\n", {"\\Noselect"}, std::nullopt, ""},
      {"* LIST () \"/\" {8}\r\nA B\r\n\"C\"\r\n", {}, '/', "A B\r\n\"C\""},
      {"* LIST () \"/\" &BB8EQAQ+BDUEOgRCBEs-\r\n", {}, '/', "&BB8EQAQ+BDUEOgRCBEs-"},
      {"* LIST (\\HasChildren) \"/\" INBOX/[Gmail]\r\n", {"\\HasChildren"}, '/', "INBOX/[Gmail]"},
  };
  for (const auto& c : cases) {
    auto r = parse_ok(c.in);
    auto* e = std::get_if<ListEntry>(&r);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e->attributes, c.attrs) << c.in;
    EXPECT_EQ(e->delimiter, c.delim) << c.in;
    EXPECT_EQ(e->name, c.name) << c.in;
  }
}

TEST(ImapParser, FetchItems) {
  std::string hdr = "Subject: hi\r\n\r\n";
  // The literal's announced size is taken from hdr, so it always matches the bytes that follow.
  std::string in = "* 12 FETCH (UID 4827 FLAGS (\\Seen \\Flagged $Work) RFC822.SIZE 4423 "
                   "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" MODSEQ (12) "
                   "BODY[HEADER.FIELDS (SUBJECT FROM)] {" + std::to_string(hdr.size()) + "}\r\n" + hdr +
                   " ENVELOPE (NIL \"x\" ((\"a\" NIL \"b\" \"c\")) NIL NIL NIL NIL NIL NIL NIL)"
                   " BODY[]<0> NIL BINARY[1] ~{3}\r\n\x01\x01\x02)\r\n";
  // Counting back from the end (\n, \r, ), \x02, \x01, \x01), this turns the first of the three
  // BINARY literal bytes into a zero byte, which a C string literal could not have carried, so the
  // parser must read that literal by its announced length.
  in[in.size() - 6] = '\0';
  auto r = parse_ok(in);
  auto* f = std::get_if<FetchData>(&r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 12u);
  EXPECT_EQ(f->uid, 4827u);
  EXPECT_EQ(f->rfc822_size, 4423u);
  EXPECT_EQ(f->internal_date, "17-Jul-1996 02:44:25 -0700");
  ASSERT_TRUE(f->flags);
  EXPECT_EQ(f->flags->size(), 3u);
  // Three sections: the header fields, BODY[]<0> and BINARY[1]; UID, FLAGS, RFC822.SIZE and
  // INTERNALDATE fill their own fields, and ENVELOPE and MODSEQ add no section.
  ASSERT_EQ(f->sections.size(), 3u);
  EXPECT_EQ(f->sections[0].section, "HEADER.FIELDS (SUBJECT FROM)");
  EXPECT_EQ(f->sections[0].data, hdr);
  // BODY[]<0> NIL keeps its origin of 0 but has no data at all, as distinct from empty data.
  EXPECT_EQ(f->sections[1].origin, 0u);
  EXPECT_FALSE(f->sections[1].data);
  EXPECT_EQ(f->sections[2].item, "BINARY");
  EXPECT_EQ(f->sections[2].data->size(), 3u);

  // A header given as a quoted string under RFC822.HEADER is stored as a section named by its
  // item, and an empty FLAGS list gives a present but empty vector.
  auto plain = std::get<FetchData>(parse_ok("* 1 FETCH (FLAGS () UID 7 RFC822.HEADER \"X: y\\r\\n\")\r\n"));
  EXPECT_EQ(plain.uid, 7u);
  EXPECT_TRUE(plain.flags->empty());
  EXPECT_EQ(plain.sections[0].item, "RFC822.HEADER");
}

TEST(ImapParser, LooseFormsOfRealServers) {
  // Real servers pad lists with extra spaces and put ] inside flag atoms; these are accepted, and
  // the padding never becomes an empty flag.
  auto fetch = [](std::string_view in) { return std::get<FetchData>(parse_ok(in)); };
  struct Case {
    std::string in;
    std::vector<std::string> flags;
  } cases[] = {
      {"* 1 FETCH (UID 5 FLAGS (\\Seen ))\r\n", {"\\Seen"}},
      {"* 1 FETCH (UID 5 FLAGS ( \\Seen  \\Answered ))\r\n", {"\\Seen", "\\Answered"}},
      {"* 1 FETCH ( UID 5  FLAGS (a]b [x]) )\r\n", {"a]b", "[x]"}},
      {"* 1 FETCH (UID 5 FLAGS  ())\r\n", {}},
  };
  for (const auto& c : cases) {
    auto f = fetch(c.in);
    EXPECT_EQ(f.uid, 5u) << c.in;
    ASSERT_TRUE(f.flags) << c.in;
    std::vector<std::string> names;
    for (const auto& fl : *f.flags) names.push_back(fl.name);
    EXPECT_EQ(names, c.flags) << c.in;
  }
  // The ] ending $Junk] stays part of the flag rather than closing anything.
  EXPECT_EQ(std::get<MailboxFlags>(parse_ok("* FLAGS (\\Seen $Junk] )\r\n")).flags.size(), 2u);
  // Inside a bracketed code, a ] within a flag list does not end the code; args keep the whole
  // list and the text starts after the real closing bracket.
  auto st = std::get<StatusResponse>(parse_ok("* OK [PERMANENTFLAGS (\\Seen a]b \\*)] Limited\r\n"));
  EXPECT_EQ(st.code->args, "(\\Seen a]b \\*)");
  EXPECT_EQ(st.text, "Limited");
  EXPECT_EQ(std::get<SearchResult>(parse_ok("* SEARCH 1  2 \r\n")).ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(std::get<Capabilities>(parse_ok("* CAPABILITY IMAP4rev1  IDLE\r\n")).names.size(), 2u);
  // An unknown item with a padded nested list is skipped without losing the UID.
  EXPECT_EQ(fetch("* 1 FETCH (UID 5 X-EXT ( 1  2 ))\r\n").uid, 5u);
}

TEST(ImapParser, RefusesMalformedBytes) {
  // Each entry must fail: empty input, no tag, an unknown status word, an unclosed code, a UID
  // beyond 32 bits, unclosed lists and quotes, a literal shorter than announced, a two-character
  // delimiter, a LIST with no name, nesting this deep, a SEARCH id that is not a number and text
  // after EXISTS.
  const char* bad[] = {
      "",
      "garbage\r\n",
      "* \r\n",
      "a1 MAYBE fine\r\n",
      "a1 OK [UNCLOSED code\r\n",
      "* 1 FETCH (UID 99999999999)\r\n",
      "* 1 FETCH (UID 1\r\n",
      "* 1 FETCH (BODY[] {10}\r\nshort)\r\n",
      "* 1 FETCH (BODY[HEADER \"x)\r\n",
      "* 1 FETCH (FLAGS (\\Seen)\r\n",
      "* LIST (\\X) \"//\" a\r\n",
      "* LIST (\\X) \"/\"\r\n",
      "* 1 FETCH (X ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1)))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))\r\n",
      "* SEARCH 1 x\r\n",
      "* 3 EXISTS trailing\r\n",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_response(b)) << b;
}

TEST(ImapReader, AssemblesLiteralsAndKeepsBounds) {
  // The literal {5} is ab, CR LF, c, so the CR LF inside it must not end the response; the reader
  // returns the FETCH line with its literal as one string, then the tagged line.
  MemorySource src("* 1 FETCH (BODY[] {5}\r\nab\r\nc UID 3)\r\na1 OK done\r\n");
  auto first = read_response(src);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "* 1 FETCH (BODY[] {5}\r\nab\r\nc UID 3)\r\n");
  EXPECT_EQ(*read_response(src), "a1 OK done\r\n");
  // Once the source is used up, the reader reports a lost connection rather than an empty
  // response.
  auto end = read_response(src);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().imap.kind, ImapError::Kind::ConnectionLost);

  // A size past 64 bits is still too large rather than wrapping, a literal cut short by the end of
  // input is a lost connection, and a 300-byte line is too long with or without its CR LF.
  struct Case {
    std::string in;
    ImapError::Kind kind;
    std::string detail;
  } cases[] = {
      {"* 1 FETCH (BODY[] {999999999999}\r\n", ImapError::Kind::TooLarge, "literal too large"},
      {"* 1 FETCH (BODY[] {99999999999999999999}\r\n", ImapError::Kind::TooLarge, "literal too large"},
      {"* 1 FETCH (BODY[] {200}\r\nshort", ImapError::Kind::ConnectionLost, ""},
      {std::string(300, 'x'), ImapError::Kind::TooLarge, "line too long"},
      {std::string(300, 'x') + "\r\n", ImapError::Kind::TooLarge, "line too long"},
      {"* 1 FETCH (BODY[] {150}\r\n" + std::string(150, 'y') + " BODY[1] {150}\r\n" + std::string(150, 'z') + ")\r\n",
       ImapError::Kind::TooLarge, "response too large"},
  };
  // Small limits so the cases can cross them: a 300-byte line is too long, a 200-byte literal is
  // still allowed, and two 150-byte literals together make the response too large.
  ReaderLimits small{256, 200, 300};
  for (const auto& c : cases) {
    MemorySource s(c.in);
    auto r = read_response(s, small);
    ASSERT_FALSE(r) << c.in.substr(0, 40);
    EXPECT_EQ(r.error().imap.kind, c.kind) << c.in.substr(0, 40);
    EXPECT_EQ(r.error().imap.detail, c.detail) << c.in.substr(0, 40);
    // Every reader error in the table counts as a connection failure.
    EXPECT_TRUE(is_connection_failure(r.error())) << c.in.substr(0, 40);
  }
  // announced_literal reads the size of a literal announced at the end of the line, accepting the
  // ~ of a binary literal and a + after the digits; an empty or non-numeric size, or braces inside
  // a quoted string, give -1.
  EXPECT_EQ(announced_literal("x {12}\r\n"), 12);
  EXPECT_EQ(announced_literal("x ~{7+}\r\n"), 7);
  EXPECT_EQ(announced_literal("x {}\r\n"), -1);
  EXPECT_EQ(announced_literal("x {1a}\r\n"), -1);
  EXPECT_EQ(announced_literal("x \"{5}\"\r\n"), -1);
}

}  // namespace
