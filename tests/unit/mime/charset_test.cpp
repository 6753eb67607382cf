// Charset labels read as the Windows supersets that mail written on Windows means, in bodies,
// encoded words and attachment names alike: small messages and the exact texts they must give,
// read as the sync reads a header and as the opening of a message parses it. No C1 control is left.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/imap/header_fetch.h"
#include "core/mime/parse.h"

namespace astel::mime {
namespace {

// "It’s “quoted” – costs €5" in windows-1252.
const std::string kWindowsQuotes = "It\x92s \x93quoted\x94 \x96 costs \x80" "5";
const std::string kQuotesText = "It’s “quoted” – costs €5";

std::string text_message(const std::string& content_type, const std::string& body) {
  return "From: a@x.test\r\nContent-Type: " + content_type + "\r\n\r\n" + body;
}

TEST(Charsets, BodiesReadInTheWindowsSupersets) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"text/plain; charset=iso-8859-1", kWindowsQuotes, kQuotesText},
      {"text/plain; charset=\"latin1\"", kWindowsQuotes, kQuotesText},
      {"text/plain; charset=US-ASCII", kWindowsQuotes, kQuotesText},
      // The five bytes windows-1252 leaves unassigned are no C1 controls either.
      {"text/plain; charset=iso-8859-1", "a\x81" "b\x9D", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"text/plain; charset=shift_jis", "\x87\x40\x87\x41\x87\x42 \x82\xA0", "①②③ あ"},
      {"text/plain; charset=iso-2022-jp", "\x1B$B\x2D\x62\x2D\x21\x24\x22\x1B(B ok\r\n\x1B(I\x31\x1B(B", "№①あ ok\r\nｱ"},
      {"text/plain; charset=ks_c_5601-1987", "\x8C\x63 \xB0\xA1", "똠 가"},
      {"text/plain; charset=euc-kr", "\x8C\x63", "똠"},
      {"text/plain; charset=gb2312", "\x81\x40\xC4\xE3", "丂你"},
      // C1 controls that other charsets or UTF-8 carry stand for the windows-1252 characters.
      {"text/plain; charset=iso-8859-2", "\x96 \xB1", "– ą"},
      {"text/plain; charset=utf-8", "It\xC2\x92s", "It’s"},
      {"text/html; charset=utf-8", "<p>a&#150;b&#x80;</p>", "a–b€\n"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_message_step(text_message(c.content_type, c.body));
    ASSERT_TRUE(parsed.has_value()) << c.content_type;
    EXPECT_EQ(parsed->text, c.text) << c.content_type;
  }
}

// An encoded word is read in its label's superset in the subject and in the sender's name alike.
TEST(Charsets, EncodedWordsReadInTheWindowsSupersets) {
  struct Case {
    std::string word;
    std::string text;
  } cases[] = {
      {"=?iso-8859-1?q?It=92s_=93quoted=94_=96_costs_=805?=", kQuotesText},
      {"=?us-ascii?q?=93a=94?= =?latin1?b?gA==?=", "“a”€"},
      {"=?shift_jis?b?h0CHQYdC?=", "①②③"},
      {"=?iso-2022-jp?B?GyRCLWItIRsoQg==?=", "№①"},
      {"=?ks_c_5601-1987?b?jGM=?=", "똠"},
      {"=?gb2312?b?gUA=?=", "丂"},
      {"It\xC2\x92s", "It’s"},
  };
  for (const auto& c : cases) {
    imap::FetchData item;
    item.sections.push_back(imap::BodySection{"RFC822.HEADER", "", std::nullopt,
                                              "Subject: " + c.word + "\r\nFrom: " + c.word + " <a@x.test>\r\n\r\n"});
    const HeaderRecord record = imap::parse_header_fetch(item);
    EXPECT_EQ(record.subject, c.text) << c.word;
    EXPECT_EQ(record.from_name, c.text) << c.word;
  }
}

TEST(Charsets, AttachmentNamesReadInTheWindowsSupersets) {
  struct Case {
    const char* headers;
    std::string name;
  } cases[] = {
      {"Content-Disposition: attachment; filename*=shift_jis''%87%40%87%41.txt", "①②.txt"},
      {"Content-Disposition: attachment;\r\n filename*0*=iso-2022-jp''%1B%24B%2D%62%1B%28B;\r\n filename*1=\"-1.txt\"",
       "№-1.txt"},
      {"Content-Disposition: attachment; filename*=iso-8859-1'en'%93x%94%80.txt", "“x”€.txt"},
      {"Content-Disposition: attachment; filename=\"=?ks_c_5601-1987?b?jGM=?=.txt\"", "똠.txt"},
      {"Content-Type: application/octet-stream; name*=gb2312''%81%40.bin", "丂.bin"},
      {"Content-Disposition: attachment; filename*=''plain%20name.txt", "plain name.txt"},
      {"Content-Disposition: attachment; filename*=utf-8''It%C2%92s.txt", "It’s.txt"},
  };
  for (const auto& c : cases) {
    std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n";
    if (!std::string_view(c.headers).starts_with("Content-Type")) raw += "Content-Type: application/octet-stream\r\n";
    raw += std::string(c.headers) + "\r\n\r\nx\r\n--b--\r\n";
    auto parsed = parse_message_step(raw);
    ASSERT_TRUE(parsed.has_value()) << c.headers;
    ASSERT_EQ(parsed->attachments.size(), 1u) << c.headers;
    EXPECT_EQ(parsed->attachments[0].filename, c.name) << c.headers;
    auto saved = attachment_part_at(raw, parsed->attachment_paths[0]);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->name, c.name) << c.headers;
  }
}

// A text attachment is saved in its own charset, byte for byte, though it is shown converted.
TEST(Charsets, TextAttachmentSavedAsSent) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=shift_jis\r\n"
      "Content-Disposition: attachment; filename=a.txt\r\n\r\n\x87\x40\r\n--b--\r\n";
  auto parsed = parse_message_step(raw);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].size, std::string("①").size());
  EXPECT_EQ(attachment_part_at(raw, parsed->attachment_paths[0])->content, "\x87\x40");
}

}  // namespace
}  // namespace astel::mime
