#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/imap/header_fetch.h"
#include "core/mime/message_parts.h"
#include "core/mime/parse.h"

namespace astel::mime {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ASTEL_SOURCE_DIR) + "/tests/fixtures/mime/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

struct FixtureCase {
  std::string file;
  Opt text;
  Opt html;
  std::vector<ParsedAttachment> attachments;
  std::vector<std::string> inline_ids;
};

class ParseFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ParseFixture, YieldsTextsAttachmentsAndImages) {
  const FixtureCase& c = GetParam();
  const std::string raw = fixture(c.file);
  auto parsed = parse_message_step(raw);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->text, c.text);
  EXPECT_EQ(parsed->html, c.html);
  EXPECT_EQ(parsed->attachments, c.attachments);
  std::vector<std::string> ids;
  for (const auto& image : parsed->inline_images) ids.push_back(image.content_id);
  EXPECT_EQ(ids, c.inline_ids);
  // The retrieval of one attachment finds each listed part by its path.
  ASSERT_EQ(parsed->attachment_paths.size(), c.attachments.size());
  for (size_t i = 0; i < c.attachments.size(); ++i) {
    auto part = attachment_part_at(raw, parsed->attachment_paths[i]);
    ASSERT_TRUE(part.has_value()) << i;
    EXPECT_EQ(part->name, c.attachments[i].filename) << i;
    EXPECT_EQ(part->mime_type, c.attachments[i].mime_type) << i;
  }
  EXPECT_FALSE(attachment_part_at(raw, "0").has_value());
}

const std::string kLine = "----------------------------------------\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ParseFixture,
    ::testing::Values(
        FixtureCase{"plain_crlf.eml", "a<b\r\nc", "<html><body>a&lt;b<br/>c</body></html>", {}, {}},
        FixtureCase{"html_head.eml", "Hello & bye\nx\ny",
                    "<head><title>T</title></head><p>Hello &amp; bye</p>x<br>y", {}, {}},
        FixtureCase{"alternative.eml", "Plain version", "<p>HTML version</p>", {}, {}},
        // Every inline text part is shown in order, a part with one form converted to the other;
        // an empty one adds no line. Parts with a file name or marked as attachments stay
        // attachments.
        FixtureCase{"mixed_second_text.eml",
                    "First text\n" + kLine + "Mailing list footer",
                    "<p>First html</p><hr><html><body>Mailing list footer</body></html>",
                    {{"doc.pdf", "application/pdf", 5, none}},
                    {}},
        FixtureCase{"inline_banner.eml",
                    "Scanned by the gateway\n" + kLine + "Hello Mary,\r\nsee you at six.\n" + kLine + "Kind regards\n",
                    "<html><body>Scanned by the gateway</body></html><hr>"
                    "<html><body>Hello Mary,<br/>see you at six.</body></html><hr><p>Kind regards</p>",
                    {},
                    {}},
        FixtureCase{"mms_footer.eml",
                    "Photo from the beach\n" + kLine + "Sent by the MMS gateway",
                    "<p>Photo from the beach</p><hr><p>Sent by the MMS gateway</p>",
                    {{"beach.jpg", "image/jpeg", 4, none}, {none, "text/plain", 12, none},
                     {"notes.txt", "text/plain", 5, none}},
                    {}},
        // White space before the colon is the obsolete field syntax: the fields are read as fields.
        FixtureCase{"obsolete_header.eml",
                    "This is a message just to say hello.\r\nSo, \"Hello\".\r\n",
                    "<html><body>This is a message just to say hello.<br/>So, \"Hello\".<br/></body></html>",
                    {},
                    {}},
        // One broken line among the fields does not start the body: the Content-Type after it holds.
        FixtureCase{"stray_header_line.eml", "Hi\n", "<p>Hi</p>\r\n", {}, {}},
        // The first Content-Type of a block holds, in the parts it alone shows too.
        FixtureCase{"two_content_types.eml", "Plain version", "<p>HTML version</p>", {}, {}},
        FixtureCase{"two_content_types_nested.eml",
                    "Plain version",
                    "<p>HTML version</p>",
                    {{"a.pdf", "application/pdf", 4, none}},
                    {}},
        FixtureCase{"boundary_line_ends.eml",
                    "See the notes.",
                    "<html><body>See the notes.</body></html>",
                    {{"notes.txt", "text/plain", 12, none}, {"last.txt", "text/plain", 10, none},
                     {"crlf.txt", "text/plain", 8, none}},
                    {}},
        FixtureCase{"filenames.eml",
                    "Body",
                    "<html><body>Body</body></html>",
                    {{"disposition-name.bin", "application/octet-stream", 3, none},
                     {"only-type-name.bin", "application/octet-stream", 3, none},
                     {none, "application/zip", 2, none},
                     {"отчёт.txt", "text/plain", 12, none}},  // the text converted from windows-1251
                    {}},
        FixtureCase{"content_id.eml",
                    "\n",
                    "<p><img src=\"cid:img1\"></p>",
                    {{none, "image/png", 6, "img1"}, {none, "image/gif", 6, none},
                     {none, "application/octet-stream", 4, "blob"}},
                    {"img1"}},
        // Unknown charset and bad bytes under utf-8 both end as valid UTF-8 with U+FFFD.
        FixtureCase{"broken_charsets.eml", "caf\xEF\xBF\xBD", "<p>bad \xEF\xBF\xBD\xEF\xBF\xBD bytes</p>", {}, {}},
        // The sizes are those of the whole decoded content (SavedContentIsDecodedWhole).
        FixtureCase{"uuencode_variants.eml",
                    "See the files.",
                    "<html><body>See the files.</body></html>",
                    {{"a.bin", "application/octet-stream", 277, none}, {"b.bin", "application/octet-stream", 79, none},
                     {"c.bin", "application/octet-stream", 31, none}, {"d.txt", "text/plain", 18, none}},
                    {}},
        FixtureCase{"base64_unpadded.eml",
                    "Hello",
                    "<html><body>Hello</body></html>",
                    {{"five.bin", "application/pdf", 5, none}, {"four.bin", "application/pdf", 4, none},
                     {"padded.bin", "application/pdf", 5, none}, {"stops.bin", "application/pdf", 5, none},
                     {"lone.bin", "application/pdf", 3, none}},
                    {}},
        // A type without a subtype keeps its parameters; "text" alone is text/plain, any other
        // application/octet-stream.
        FixtureCase{"type_without_subtype.eml",
                    "Body",
                    "<html><body>Body</body></html>",
                    {{"document.xml.gz", "application/octet-stream", 6, none}, {"notes.txt", "text/plain", 6, none},
                     {"фото.png", "application/octet-stream", 3, none},
                     {"disposition.bin", "application/octet-stream", 3, none}},
                    {}},
        // Alternatives are never attachments; the last of a kind is the one shown (RFC 2046 5.1.4),
        // and a part without a Content-Type is a plain one.
        FixtureCase{"alternative_two_plain.eml", "Long version", "<html><body>Long version</body></html>", {}, {}},
        FixtureCase{"alternative_untyped.eml", "Untyped plain", "<p>New</p>",
                    {{"doc.pdf", "application/pdf", 4, none}}, {}}),
    [](const auto& info) {
      std::string name = info.param.file.substr(0, info.param.file.find('.'));
      return name;
    });

TEST(ParseMessage, EmptyBytesAreParseError) {
  auto parsed = parse_message_step("");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, ErrorKind::Parse);
  EXPECT_EQ(parsed.error().detail, "Не удалось разобрать письмо");
}

// As Python's e-mail package reads them: no header at all makes the whole text the body; a line
// that is no header line ends the headers even without the blank line.
TEST(ParseMessage, MissingHeaderBlockOrSeparator) {
  struct Case {
    std::string raw;
    Opt text;
  } cases[] = {
      {fixture("no_message.eml"), "this is not a message at all\r\n"},
      {std::string("\x01\x02 hello", 8), std::string("\x01\x02 hello", 8)},
      {"Subject: a\r\nFrom: b@x.test\r\nno blank line\r\nnext: line\r\n", "no blank line\r\nnext: line\r\n"},
      {"Subject: a\nX-Long: folded\n value\nFrom nobody\nbody\n", "body\n"},
      {"Subject: only headers\r\n", ""},
      // A stray line among the fields is dropped when fields follow it before the blank line;
      // one with no field after it, or before any field, starts the body.
      {"Subject: a\r\nquite Delivered-To: x@y\r\nFrom: b@x.test\r\n\r\nbody\r\n", "body\r\n"},
      {"Subject: a\r\nquite X: y\r\nFrom: b@x.test\r\nDear Bob,\r\n\r\nthanks\r\n", "Dear Bob,\r\n\r\nthanks\r\n"},
      {"Hello Bob\r\nSubject: a\r\n\r\nbody\r\n", "Hello Bob\r\nSubject: a\r\n\r\nbody\r\n"},
      {"Subject   : a\nTo\t: b@x.test\nHello: body\n", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_message_step(c.raw);
    ASSERT_TRUE(parsed.has_value()) << c.raw;
    EXPECT_EQ(parsed->text, c.text) << c.raw;
  }
}

// Header shapes of real mail that other readers open: the list (the header record the sync
// reads) and the reader (the parse) show the same sender and subject, and the text.
TEST(ParseMessage, HeaderShapesOfRealMail) {
  struct Case {
    std::string file;
    Opt from_name, from_addr, subject, text;
    std::vector<std::string> attachments;
  } cases[] = {
      {"indented_first_field.eml", "Ann Lee", "ann@x.test", "Indented first field", "The report is attached.",
       {"report.pdf"}},
      {"blank_lines_before_header.eml", "Ann Lee", "ann@x.test", "Blank lines first", "Hello after blank lines\r\n", {}},
      {"byte_order_mark.eml", "Анна", "anna@x.test", "Byte-order mark", "Hello after the mark\r\n", {}},
      {"repeated_fields.eml", "Ann Lee", "ann@x.test", "First subject", "First fields hold\r\n", {}},
      // Indented text with no field after the white space is a body without header, kept whole.
      {"indented_text_without_header.eml", none, none, none, "   Dear Bob,\r\n\r\nno header here\r\n", {}},
  };
  for (const Case& c : cases) {
    const std::string raw = fixture(c.file);
    imap::FetchData item;
    item.sections.push_back(imap::BodySection{"RFC822.HEADER", "", std::nullopt, raw});
    const HeaderRecord record = imap::parse_header_fetch(item);
    EXPECT_EQ(record.from_name, c.from_name) << c.file;
    EXPECT_EQ(record.from_addr, c.from_addr) << c.file;
    EXPECT_EQ(record.subject, c.subject) << c.file;
    auto parsed = parse_message_step(raw);
    ASSERT_TRUE(parsed.has_value()) << c.file;
    EXPECT_EQ(parsed->text, c.text) << c.file;
    std::vector<std::string> names;
    for (const auto& a : parsed->attachments) names.push_back(a.filename.value_or(""));
    EXPECT_EQ(names, c.attachments) << c.file;
  }
}

// The leading lines are skipped only before a header: a message that starts with its empty line,
// or with white space and then its empty line, has an empty header.
TEST(ParseMessage, EmptyHeaderAfterLeadingLines) {
  for (const std::string raw : {"\r\nbody\r\n", "  \r\n\r\nbody\r\n", "\xEF\xBB\xBF\r\nbody\r\n", "\t\n\nbody\r\n"}) {
    auto parsed = parse_message_step(raw);
    ASSERT_TRUE(parsed.has_value()) << raw;
    EXPECT_EQ(parsed->text, "body\r\n") << raw;
  }
}

std::string address_text(InternetAddressList* list) {
  char* text = list ? internet_address_list_to_string(list, nullptr, false) : nullptr;
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// GMime's own accessors give the first of each repeated single field too.
TEST(ParseMessage, FirstOfRepeatedSingleFields) {
  MessagePtr message = parse_gmime_message(fixture("repeated_fields.eml"));
  ASSERT_TRUE(message);
  GMimeMessage* m = message.get();
  EXPECT_EQ(address_text(g_mime_message_get_from(m)), "Ann Lee <ann@x.test>");
  EXPECT_EQ(address_text(g_mime_message_get_sender(m)), "list@x.test");
  EXPECT_EQ(address_text(g_mime_message_get_to(m)), "bob@x.test");
  EXPECT_EQ(address_text(g_mime_message_get_cc(m)), "carol@x.test");
  EXPECT_STREQ(g_mime_message_get_subject(m), "First subject");
  EXPECT_STREQ(g_mime_message_get_message_id(m), "first@x.test");
  GDateTime* date = g_mime_message_get_date(m);
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(g_date_time_to_unix(date), 1136239445);
}

TEST(ParseMessage, RealWorldTextParts) {
  auto parsed = parse_message_step("Content-Type: text; charset=koi8-r\r\n\r\n\xf0\xd2\xc9\r\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->text, "При\r\n");  // a type without subtype is text/plain
  EXPECT_TRUE(parsed->attachments.empty());

  // The only text is an inline part with a file name: it is the body and stays an attachment.
  const std::string named =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\nxx\r\n"
      "--b\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: inline\r\n\r\nnotes\r\n--b--\r\n";
  parsed = parse_message_step(named);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->text, "notes");
  EXPECT_EQ(parsed->attachments, (std::vector<ParsedAttachment>{{none, "image/png", 2, none},
                                                                 {"notes.txt", "text/plain", 5, none}}));
  EXPECT_EQ(parsed->attachment_paths, (std::vector<std::string>{"1", "2"}));
  auto second = attachment_part_at(named, "2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->content, "notes");
  // Marked as an attachment, it is no body.
  std::string marked = named;
  marked.replace(marked.find("inline"), 6, "attachment");
  parsed = parse_message_step(marked);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->text, std::nullopt);
  EXPECT_EQ(parsed->attachments.size(), 2u);
}

std::string image_part(const std::string& cid, const std::string& type, size_t bytes) {
  std::string part = "--b\r\nContent-Type: " + type + "\r\n";
  if (!cid.empty()) part += "Content-ID: <" + cid + ">\r\n";
  part += "\r\n" + std::string(bytes, 'x') + "\r\n";
  return part;
}

TEST(ParseMessage, InlineImagesStayWithinFiveMebibytes) {
  constexpr size_t MiB = 1024 * 1024;
  std::string raw = "Content-Type: multipart/related; boundary=b\r\n\r\n";
  raw += "--b\r\nContent-Type: text/html\r\n\r\n<img src=cid:a>\r\n";
  raw += image_part("a", "image/png", 3 * MiB);
  raw += image_part("b", "image/png", 3 * MiB);  // would pass the total: skipped
  raw += image_part("c", "image/jpeg", 1 * MiB);
  raw += image_part("", "image/png", 10);        // no Content-ID
  raw += image_part("d", "application/octet-stream", 10);
  raw += image_part("e", "IMAGE/PNG", 10);       // the type test is a byte comparison
  raw += image_part("f", "image/gif", 1 * MiB);  // exactly reaches 5 MiB
  raw += image_part("g", "image/gif", 1);
  raw += "--b--\r\n";
  auto parsed = parse_message_step(raw);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> ids;
  for (const auto& image : parsed->inline_images) ids.push_back(image.content_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "f"}));
  EXPECT_EQ(parsed->inline_images[1].bytes, std::string(MiB, 'x'));
  EXPECT_EQ(parsed->attachments.size(), 8u);
  EXPECT_EQ(parsed->attachments[1].size, 3 * MiB);
}

TEST(ParseMessage, AttachmentFoundAgainByPath) {
  const std::string raw = fixture("filenames.eml");
  EXPECT_EQ(parse_message_step(raw)->attachment_paths, (std::vector<std::string>{"2", "3", "4", "5"}));
  auto first = attachment_part_at(raw, "2");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "disposition-name.bin");
  EXPECT_EQ(first->content, std::string("\x00\x01\x02", 3));
  auto last = attachment_part_at(raw, "5");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->content, "\xCF\xF0\xE8\xE2\xE5\xF2");  // "Привет" as sent, in windows-1251
  EXPECT_FALSE(attachment_part_at(raw, "1").has_value());  // the text body is no attachment
  EXPECT_FALSE(attachment_part_at(raw, "6").has_value());
  EXPECT_FALSE(attachment_part_at("not a message", "1").has_value());
}

// The line end before a delimiter is the boundary's, whatever ends the delimiter line.
TEST(ParseMessage, SavedAttachmentsEndBeforeTheBoundary) {
  const std::string raw = fixture("boundary_line_ends.eml");
  const std::string want[] = {"line1\nline2\n", "last line\n", "one\r\ntwo"};
  for (size_t i = 0; i < std::size(want); ++i) {
    auto part = attachment_part_at(raw, std::to_string(i + 2));
    ASSERT_TRUE(part.has_value()) << i;
    EXPECT_EQ(part->content, want[i]) << i;
  }
}

// What is saved is the whole decoded content, byte for byte, and the listed size is its size (a
// text attachment lists the size of its text in UTF-8).
TEST(ParseMessage, SavedContentIsDecodedWhole) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::string zeros4(4, '\0');
  struct Case {
    std::string file;
    size_t position;
    std::string content;
  } cases[] = {
      // uuencode with spaces for zero and CRLF line ends; with backquotes; with padding past a
      // line's length, a line cut short, and text around the data; without a begin line.
      {"uuencode_variants.eml", 0, all_bytes + "uuencoded with spaces"},
      {"uuencode_variants.eml", 1, std::string(50, '\0') + "backquote stands for zero" + zeros4},
      {"uuencode_variants.eml", 2, "padded lines, short lines" + std::string("abc\0\0\0", 6)},
      {"uuencode_variants.eml", 3, "no begin line here"},
      // base64 without its padding keeps its last group; the first "=" ends the data.
      {"base64_unpadded.eml", 0, "ABCDE"},
      {"base64_unpadded.eml", 1, "ABCD"},
      {"base64_unpadded.eml", 2, "ABCDE"},
      {"base64_unpadded.eml", 3, "ABCDE"},
      {"base64_unpadded.eml", 4, "ABC"},
      {"type_without_subtype.eml", 0, std::string("\x1f\x8b\x08\0gz", 6)},
      {"type_without_subtype.eml", 1, "\xf0\xd2\xc9"},  // as sent, in koi8-r
  };
  for (const auto& c : cases) {
    const std::string raw = fixture(c.file);
    auto parsed = parse_message_step(raw);
    ASSERT_TRUE(parsed.has_value());
    auto part = attachment_part_at(raw, parsed->attachment_paths.at(c.position));
    ASSERT_TRUE(part.has_value()) << c.file << " " << c.position;
    EXPECT_EQ(part->content, c.content) << c.file << " " << c.position;
    const ParsedAttachment& listed = parsed->attachments.at(c.position);
    if (!listed.mime_type->starts_with("text/")) EXPECT_EQ(listed.size, c.content.size()) << c.file << " " << c.position;
  }
}

// Long uuencoded content with either line end and either zero character, as uuencode writes it:
// 45 bytes a line.
TEST(ParseMessage, LongUuencodedContentIsDecodedWhole) {
  std::string data;
  uint32_t seed = 12345;
  for (int i = 0; i < 60000; ++i) {
    seed = seed * 1103515245u + 12345u;
    data.push_back(static_cast<char>(seed >> 16));
  }
  for (const std::string eol : {"\r\n", "\n"}) {
    for (const char zero : {' ', '`'}) {
      auto symbol = [&](unsigned v) { return v ? static_cast<char>(0x20 + v) : zero; };
      std::string encoded = "begin 644 data.bin" + eol;
      for (size_t at = 0; at < data.size(); at += 45) {
        const size_t n = std::min<size_t>(45, data.size() - at);
        encoded += symbol(static_cast<unsigned>(n));
        for (size_t i = 0; i < n; i += 3) {
          unsigned group = 0;
          for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (i + k < n ? static_cast<unsigned char>(data[at + i + k]) : 0u);
          for (int shift = 18; shift >= 0; shift -= 6) encoded += symbol(group >> shift & 0x3F);
        }
        encoded += eol;
      }
      encoded += std::string(1, zero) + eol + "end" + eol;
      const std::string raw = "Content-Type: multipart/mixed; boundary=b" + eol + eol + "--b" + eol + eol + "hi" + eol +
                              "--b" + eol + "Content-Type: application/zip; name=data.bin" + eol +
                              "Content-Transfer-Encoding: x-uuencode" + eol + eol + encoded + "--b--" + eol;
      auto parsed = parse_message_step(raw);
      ASSERT_TRUE(parsed.has_value());
      ASSERT_EQ(parsed->attachments.size(), 1u);
      EXPECT_EQ(parsed->attachments[0].size, data.size()) << eol.size() << zero;
      auto part = attachment_part_at(raw, "2");
      ASSERT_TRUE(part.has_value());
      EXPECT_TRUE(part->content == data) << eol.size() << zero << ": " << part->content.size() << " bytes";
    }
  }
}

// Under a block whose first Content-Type makes it a leaf, the lines that look like headers are
// text, left as they are.
TEST(ParseMessage, FirstContentTypeMakesALeaf) {
  const std::string body = "--b\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\nx\r\n--b--\r\n";
  auto parsed = parse_message_step("Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" + body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->text, body);
  EXPECT_TRUE(parsed->attachments.empty());
}

TEST(ParseMessage, AttachedMessageKeepsItsBytes) {
  const std::string inner =
      "Subject: in\r\nX-Folded: a\r\n b\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n--q--\r\n";
  const std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody\r\n--b\r\n"
                          "Content-Type: message/rfc822\r\n\r\n" + inner + "\r\n--b--\r\n";
  auto parsed = parse_message_step(raw);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].size, inner.size());
  auto part = attachment_part_at(raw, "2");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->content, inner);
}

TEST(ParseMessage, AttachmentNamesDecodeEncodedWords) {
  auto part = [](const std::string& headers) {
    return "--b\r\nContent-Type: application/pdf" + headers + "\r\n\r\nx\r\n";
  };
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody\r\n" +
      part("\r\nContent-Disposition: attachment;\r\n filename=\"=?utf-8?b?0L7RgtGH0ZE=?=\r\n"
           " =?utf-8?b?0YIg0LfQsCDQvNCw0YDRgi5wZGY=?=\"") +
      part("; name==?utf-8?q?=D0=B4=D0=B0?=.pdf") +
      part("\r\nContent-Disposition: attachment; filename*=utf-8''%D0%B4%D0%B0.pdf") +
      part("; name=\"a \\\"b\\\".pdf\"") + "--b--\r\n";
  auto parsed = parse_message_step(raw);
  ASSERT_TRUE(parsed.has_value());
  std::vector<Opt> names;
  for (const auto& a : parsed->attachments) names.push_back(a.filename);
  EXPECT_EQ(names, (std::vector<Opt>{"отчёт за март.pdf", "да.pdf", "да.pdf", "a \"b\".pdf"}));
}

TEST(ParseMessage, RawHeadersGiveTypeAndContentId) {
  // GMime would report "<a" here; a type without a subtype is application/octet-stream.
  auto parsed = parse_message_step(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody\r\n--b\r\n"
      "Content-Type: IMAGE\r\nContent-ID:  <<a>> \r\n\r\nxx\r\n--b--\r\n");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].mime_type, "application/octet-stream");
  EXPECT_EQ(parsed->attachments[0].content_id, "a");
  EXPECT_EQ(parsed->text, "body");  // a part without Content-Type is text/plain
}

TEST(ParseMessage, HostileShapesStayBounded) {
  std::vector<std::string> inputs;
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  inputs.push_back(deep + "\r\nhi");
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "Content-Type: message/rfc822\r\n\r\n";
  inputs.push_back(nested + "\r\nhi");
  inputs.push_back("Subject: " + std::string(1 << 20, 'x') + "\r\n\r\nbody");
  inputs.push_back(std::string("Subject: a\0b\r\nContent-Type: text/plain\r\n\r\nx\0y", 40));
  inputs.push_back("Content-Type: multipart/mixed; boundary=zz\r\n\r\n--z\r\nContent-Type: text/html\r\n\r\n<p>cut");
  inputs.push_back("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!@@@===");
  const std::string full = fixture("mixed_second_text.eml");
  for (size_t cut = 0; cut < full.size(); cut += 7) inputs.push_back(full.substr(0, cut));
  for (const auto& raw : inputs) {
    auto parsed = parse_message_step(raw);
    if (parsed && parsed->text) EXPECT_LE(parsed->text->size(), raw.size() * 3 + 16);
  }
}

}  // namespace
}  // namespace astel::mime
