/*
 * Tests ReplyReader, which takes SMTP reply lines one at a time and gives back a finished reply
 * only on the last line of each reply, and parse_ehlo, which turns an EHLO reply into upper-cased
 * keywords and AUTH mechanisms. A line starting "NNN-" continues a reply and "NNN " ends it.
 */
#include <gtest/gtest.h>

#include "core/smtp/smtp_reply.h"

namespace astel::smtp {
namespace {

// Feeds the lines and renders what came of them: "<code>|<text>" per reply, or the error.
std::string read_all(const std::vector<std::string>& lines) {
  // add_line returns a result holding an optional reply. On an error the output so far is returned
  // with the error text. An empty optional means more lines are needed. A complete reply is
  // appended as "code|text;".
  ReplyReader reader;
  std::string out;
  for (const auto& l : lines) {
    auto r = reader.add_line(l);
    if (!r) return out + r.error();
    if (*r) out += std::to_string((*r)->code) + "|" + (*r)->text() + ";";
  }
  return out;
}

TEST(SmtpReply, LinesMakeReplies) {
  struct Case {
    std::vector<std::string> lines;
    const char* expected;
  } cases[] = {
      {{"220 mail.example.test ESMTP\r\n"}, "220|mail.example.test ESMTP;"},
      {{"250-first\r\n", "250-second\r\n", "250 last\r\n"}, "250|first second last;"},
      {{"250\r\n"}, "250|;"},
      {{"354 go ahead\n"}, "354|go ahead;"},  // a bare LF ends a line too
      {{"550-5.1.1 No such user\r\n", "550 5.1.1 Really\r\n", "221 bye\r\n"}, "550|5.1.1 No such user 5.1.1 Really;221|bye;"},
      {{"250-a\r\n", "251 b\r\n"}, "response error: invalid response"},
      {{"25\r\n"}, "response error: invalid response"},
      {{"2x0 hi\r\n"}, "response error: invalid response"},
      {{"250_hi\r\n"}, "response error: invalid response"},
      {{"\r\n"}, "response error: invalid response"},
  };
  // Line texts join with single spaces ("first second last"), and a bare "250" gives empty text.
  // Rejected inputs are: a final line whose code differs from the continuation (250 then 251),
  // fewer than three digits, a non-digit, a separator other than space or hyphen, and an empty
  // line.
  for (const auto& c : cases) EXPECT_EQ(read_all(c.lines), c.expected) << c.lines[0];
}

TEST(SmtpReply, ManyLinesAreCapped) {
  // Two thousand 46-byte continuation lines never finish a reply, so the reader stops with a size
  // error before any reply is produced.
  std::vector<std::string> lines(2000, "250-" + std::string(40, 'x') + "\r\n");
  EXPECT_EQ(read_all(lines), "response error: SMTP response too large");
}

TEST(SmtpReply, EhloExtensions) {
  ReplyReader reader;
  SmtpReply reply;
  for (const char* l : {"250-mail.example.test greets you\r\n", "250-8bitmime\r\n", "250-AUTH PLAIN  login xoauth2\r\n",
                        "250-SIZE=1000\r\n", "250 STARTTLS\r\n"}) {
    auto r = reader.add_line(l);
    ASSERT_TRUE(r);
    // Only the final "250 STARTTLS" line yields the reply, so reply ends up holding all five
    // lines.
    if (*r) reply = **r;
  }
  // The greeting line gives no keyword. "SIZE=1000" gives SIZE. The AUTH line splits on runs of
  // spaces, and each mechanism is upper-cased.
  Extensions e = parse_ehlo(reply);
  EXPECT_EQ(e.keywords, (std::set<std::string>{"8BITMIME", "AUTH", "SIZE", "STARTTLS"}));
  EXPECT_EQ(e.auth_mechanisms, (std::set<std::string>{"PLAIN", "LOGIN", "XOAUTH2"}));
}

}  // namespace
}  // namespace astel::smtp
