// The Date reader: its own reading of the RFC 5322 form must give what GMime's reader gives (of
// the plain form where GMime misreads comments, folding or years before 1969), and what it does
// not read still goes to GMime.
#include <gtest/gtest.h>

#include "core/mime/header_date.h"
#include "support/gmime_reference.h"

namespace astel::mime {
namespace {

TEST(HeaderDate, AgreesWithGMime) {
  const char* values[] = {
      "Tue, 15 Dec 2026 10:20:00 +0300", " Mon, 2 Jan 2006 15:04:05 -0700", "2 Jan 2006 15:04:05 -0700",
      "Fri, 20 Apr 2001 20:18:00 -0400 (EDT)", "Thu, 01 Jan 1970 00:00:00 +0000", "Sun, 12 May 2002 08:56:15 +0100",
      "sat, 29 feb 2020 23:59:59 +1400", "Wed, 31 Dec 1969 23:59:59 -0000", "Mon, 2 Jan 2006 15:04 +0530",
      "Mon,2 Jan 2006 15:04:05 +0000", "Mon, 02 Jan 2006\t15:04:05 +0000  ",
      // Not the strict form: GMime's reading.
      "Mon, 2 Jan 06 15:04:05 GMT", "Mon, 2 Jan 2006 15:04:05 EST", "Mon, 2 Jan 2006 15:04:05", "29 Feb 2023 10:00:00 +0000",
      "Mon, 2 Jan 2006 25:04:05 +0000", "Mon, 2 Jan 2006 15:04:05 +9900", "2006-01-02T15:04:05Z", "Mon Jan  2 15:04:05 2006",
      "not a date", "", "Mon, 2 Jan 2006 15:04:05 +0000 (a) (b)",
      // Fields run together, which the strict form separates by white space.
      "Fri,  02Apr 2001 20:18:00 -0400 (EDT)", "Fri, 02 Apr2001 20:18:00 -0400", "Fri, 02 Apr 200120:18:00 -0400",
      "Fri, 02 Apr 2001 20:18:00-0400", "Fri, 20 Apr 2001 20:18:00 -0400( EDT)", "Fri, 20 Apr 2001 20:18:00 -0400(EDT)",
      "Fri, 20 Apr 2001 \n20:18:00 -0400", "Fri, 20 Apr 2001\r\n 20:18:00 -0400", "Fri,\r20 Apr 2001 20:18:00 -0004",
  };
  for (const char* v : values) EXPECT_TRUE(test::agrees_with_gmime(header_date_seconds(v), v)) << v;
  EXPECT_EQ(header_date_seconds("Tue, 15 Dec 2026 10:20:00 +0300"), 1797319200);
  EXPECT_EQ(header_date_seconds("not a date"), std::nullopt);
}

// Comments and folding white space inside the date and time (RFC 5322 §3.3, §4.3), and years
// before 1970, which GMime misreads or does not read.
TEST(HeaderDate, CommentsFoldingAndEarlyYears) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"Fri, 21 Nov 1997 09(comment):   55  :  06 -0600", 880127706},
      {"Fri (a), 21 (b) Nov (c) 1997 (d) 09 : 55 : 06 (e) -0600 (f)", 880127706},
      {"Fri, 21 Nov 1997 09:55:06 -0600(CST) (x (nested) \\) y)", 880127706},
      {"Fri, 21 Nov 1997\r\n 09:55:06\r\n\t-0600", 880127706},
      {"Fri, 21 Nov 1997 09 : 55 -0600", 880127700},
      {"2 Apr 1900 00:00 +0100", -2201130000},
      {"1 Jan 1900 00:00:00 +0000", -2208988800},
      {"Tue, 31 Dec 1968 23:59:59 +0000", -31536001},
      {"Sun, 20 Jul 1969 20:17:40 +0000", -14182940},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_date_seconds(c.value), c.want) << c.value;
    EXPECT_TRUE(test::agrees_with_gmime(c.want, c.value)) << c.value;
  }
}

}  // namespace
}  // namespace astel::mime
