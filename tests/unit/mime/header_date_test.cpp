// The Date reader: its own reading of the RFC 5322 form must give what GMime's reader gives, and
// what it does not read still goes to GMime.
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
  for (const char* v : values) EXPECT_EQ(header_date_seconds(v), test::gmime_date_seconds(v)) << v;
  EXPECT_EQ(header_date_seconds("Tue, 15 Dec 2026 10:20:00 +0300"), 1797319200);
  EXPECT_EQ(header_date_seconds("not a date"), std::nullopt);
}

}  // namespace
}  // namespace astel::mime
