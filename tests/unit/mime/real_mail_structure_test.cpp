// Shapes of real mail that lost a body, a text or bytes of a file: a header ended by a line of only
// white space, quoted-printable soft breaks followed by white space, uuencoded lines cut to their
// length character, a From behind a byte-order mark or white space, and attachments found again by
// their part paths. Each case gives the exact sender, recipients, texts and saved bytes.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/imap/header_fetch.h"
#include "core/mime/parse.h"

namespace astel::mime {
namespace {

using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

struct Saved {
  std::string path;
  Opt filename;
  Opt mime_type;
  std::string bytes;
};

struct Case {
  const char* label;
  std::string raw;
  Sender sender;
  std::string to;  // as the header record of the sync lists it
  Opt text;
  Opt html;
  std::vector<Saved> attachments;
};

// What an encoder that writes zero as a space sends once transport has stripped trailing spaces: a
// line of zeros is its length character alone.
std::string uuencoded_with_spaces_stripped(const std::string& data) {
  auto symbol = [](unsigned v) { return static_cast<char>(0x20 + v); };
  std::string out = "begin 644 zeros.bin\r\n";
  for (size_t at = 0; at < data.size(); at += 45) {
    const size_t n = std::min<size_t>(45, data.size() - at);
    std::string line(1, symbol(static_cast<unsigned>(n)));
    for (size_t i = 0; i < n; i += 3) {
      unsigned group = 0;
      for (size_t k = 0; k < 3; ++k) group = group << 8 | (i + k < n ? static_cast<unsigned char>(data[at + i + k]) : 0u);
      for (int shift = 18; shift >= 0; shift -= 6) line += symbol(group >> shift & 0x3F);
    }
    while (line.size() > 1 && line.back() == ' ') line.pop_back();
    out += line + "\r\n";
  }
  return out + " \r\nend\r\n";
}

// 4,123 bytes, mostly zeros: far more than the encoded text holds.
std::string mostly_zeros() {
  std::string data = "PK header";
  data += std::string(4123 - data.size() - 7, '\0');
  return data + "trailer";
}

const std::string kHead = "From: Ann Lee <ann@x.test>\r\nTo: Bob <bob@x.test>, carol@x.test\r\nSubject: s\r\n";

std::vector<Case> cases() {
  const std::string zeros = mostly_zeros();
  return {
      {"header ended by a line of spaces",
       kHead + "Content-Type: multipart/alternative; boundary=\"b\"\r\n   \r\n--b\r\n"
               "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hello world</p>\r\n--b--\r\n",
       {"Ann Lee", "ann@x.test"}, "bob@x.test, carol@x.test", "Hello world\n", "<p>Hello world</p>", {}},
      {"header ended by a line of a tab",
       kHead + "Content-Type: text/plain\r\n\t\r\nDear Bob,\r\nHello: this line is text\r\n\r\nBye\r\n",
       {"Ann Lee", "ann@x.test"}, "bob@x.test, carol@x.test", "Dear Bob,\r\nHello: this line is text\r\n\r\nBye\r\n",
       "<html><body>Dear Bob,<br/>Hello: this line is text<br/><br/>Bye<br/></body></html>", {}},
      // A line of white space followed by a field folds into the header, which goes on.
      {"line of spaces among the fields",
       "From: Ann Lee <ann@x.test>\r\n  \r\nTo: dan@x.test\r\n\r\nbody\r\n",
       {"Ann Lee", "ann@x.test"}, "dan@x.test", "body\r\n", "<html><body>body<br/></body></html>", {}},
      {"quoted-printable soft breaks followed by white space",
       kHead + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "It is so=  \r\nft and=\t\r\n warm=20\r\na = b, =D0=B4=D0=B0=\r\n",
       {"Ann Lee", "ann@x.test"}, "bob@x.test, carol@x.test", "It is soft and warm \r\na = b, да",
       "<html><body>It is soft and warm <br/>a = b, да</body></html>", {}},
      {"uuencoded lines cut to their length character",
       kHead + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nSee the file.\r\n--b\r\n"
               "Content-Type: application/octet-stream; name=\"zeros.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n"
               "\r\n" + uuencoded_with_spaces_stripped(zeros) + "--b--\r\n",
       {"Ann Lee", "ann@x.test"}, "bob@x.test, carol@x.test", "See the file.",
       "<html><body>See the file.</body></html>",
       {{"2", "zeros.bin", "application/octet-stream", zeros}}},
      {"From behind a byte-order mark",
       "\xEF\xBB\xBF" "From: =?utf-8?b?0JDQvdC90LA=?= <anna@x.test>\r\nTo: bob@x.test\r\n\r\nHi\r\n",
       {"Анна", "anna@x.test"}, "bob@x.test", "Hi\r\n", "<html><body>Hi<br/></body></html>", {}},
      {"From behind white space",
       " From: Ann Lee <ann@x.test>\r\nTo: bob@x.test\r\n\r\nHi\r\n",
       {"Ann Lee", "ann@x.test"}, "bob@x.test", "Hi\r\n", "<html><body>Hi<br/></body></html>", {}},
      {"no From", "To: bob@x.test\r\n\r\nHi\r\n", {}, "bob@x.test", "Hi\r\n",
       "<html><body>Hi<br/></body></html>", {}},
      // A part that an earlier reading did not list stands ahead of the file; each keeps its path.
      {"text part ahead of the file",
       kHead + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee.\r\n"
               "--b\r\nContent-Type: text; name=\"notes.txt\"\r\n\r\nnotes\r\n"
               "--b\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n\r\n%PDF-1.7\r\n--b--\r\n",
       {"Ann Lee", "ann@x.test"}, "bob@x.test, carol@x.test", "See.", "<html><body>See.</body></html>",
       {{"2", "notes.txt", "text/plain", "notes"}, {"3", "report.pdf", "application/pdf", "%PDF-1.7"}}},
      {"nested parts",
       kHead + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n"
               "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nPlain\r\n"
               "--a\r\nContent-Type: text/html\r\n\r\n<p>Html</p>\r\n--a--\r\n"
               "--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\npdf\r\n"
               "--m\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
               "--r\r\nContent-Type: image/png; name=\"logo.png\"\r\n\r\npng\r\n--r--\r\n--m--\r\n",
       {"Ann Lee", "ann@x.test"}, "bob@x.test, carol@x.test", "Plain", "<p>Html</p>",
       {{"2", "a.pdf", "application/pdf", "pdf"}, {"3.1", "logo.png", "image/png", "png"}}},
      {"a message of one part that is a file",
       kHead + "Content-Type: application/pdf; name=\"only.pdf\"\r\n\r\n%PDF",
       {"Ann Lee", "ann@x.test"}, "bob@x.test, carol@x.test", none, none,
       {{"1", "only.pdf", "application/pdf", "%PDF"}}},
  };
}

TEST(RealMailStructure, SenderRecipientsTextsAndSavedBytes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    imap::FetchData item;
    item.sections.push_back(imap::BodySection{"BODY", "HEADER", std::nullopt, c.raw});
    const HeaderRecord record = imap::parse_header_fetch(item);
    EXPECT_EQ(record.from_name, c.sender.name);
    EXPECT_EQ(record.from_addr, c.sender.address);
    EXPECT_EQ(record.to, c.to);

    auto parsed = parse_message_step(c.raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->sender, c.sender);
    EXPECT_EQ(parsed->text, c.text);
    EXPECT_EQ(parsed->html, c.html);
    std::vector<Saved> listed;
    for (size_t i = 0; i < parsed->attachments.size(); ++i) {
      const ParsedAttachment& a = parsed->attachments[i];
      const std::string& path = parsed->attachment_paths.at(i);
      auto part = attachment_part_at(c.raw, path);
      ASSERT_TRUE(part.has_value()) << path;
      EXPECT_EQ(part->name, a.filename) << path;
      EXPECT_EQ(part->mime_type, a.mime_type) << path;
      EXPECT_EQ(a.size, part->content.size()) << path;
      listed.push_back({path, a.filename, a.mime_type, part->content});
    }
    ASSERT_EQ(listed.size(), c.attachments.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].path, c.attachments[i].path);
      EXPECT_EQ(listed[i].filename, c.attachments[i].filename);
      EXPECT_EQ(listed[i].mime_type, c.attachments[i].mime_type);
      EXPECT_TRUE(listed[i].bytes == c.attachments[i].bytes)
          << listed[i].path << ": " << listed[i].bytes.size() << " bytes, not " << c.attachments[i].bytes.size();
    }
  }
}

// A path names a part whatever the others are taken for; the paths of body parts find nothing.
TEST(RealMailStructure, OnlyAttachmentPathsFindParts) {
  const std::vector<Case> all = cases();
  auto nested = std::find_if(all.begin(), all.end(), [](const Case& c) { return std::string(c.label) == "nested parts"; });
  ASSERT_NE(nested, all.end());
  for (const char* path : {"1", "1.1", "1.2", "3", "3.2", "4", "", "2.", ".2"})
    EXPECT_FALSE(attachment_part_at(nested->raw, path).has_value()) << path;
}

}  // namespace
}  // namespace astel::mime
