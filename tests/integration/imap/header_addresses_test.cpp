// Loosely written addresses and Windows-labelled names as a real Dovecot hands out their header
// fields: the header fetch must keep every sender and recipient as written.
#include <gtest/gtest.h>

#include "core/imap/imap_ops.h"
#include "integration/imap/shared_dovecot.h"

using namespace astel::imap;
using namespace astel::test;

namespace {

// Seeds two messages whose headers are loosely written, then reads both back in a single header
// fetch by UID. The first has dots at the start, at the end or doubled in local parts, and an
// unquoted comma in a To display name. The second has an unquoted comma in the From display name.
// Each record must keep every sender and recipient as written and decode the encoded subject.
TEST(ImapHeaderAddresses, ObsoleteLocalPartsAndCommaNamesSurviveTheHeaderFetch) {
  auto& dv = shared_dovecot();
  // A user of its own keeps the mailbox empty, so the two injections get UIDs 1 and 2 in that
  // order.
  const std::string user = fresh_user("addresses");
  dv.inject(user, "INBOX",
            "From: jane..doe@example.com\r\nTo: taro.@mobile.example.jp, Smith, Jane <jane@example.org>\r\n"
            "Cc: .hanako@mobile.example.jp, bob@example.org\r\nSubject: =?iso-2022-jp?B?GyRCLWItIRsoQg==?=\r\n"
            "Message-ID: <obsolete@example.com>\r\n\r\nbody\r\n");
  dv.inject(user, "INBOX",
            "From: Doe, John <john@example.org>\r\nTo: a@x.test, b@y.test\r\n"
            "Subject: =?iso-8859-1?q?It=92s_=93quoted=94?=\r\n\r\nbody\r\n");
  // The password follows fresh_user's "pw-<name>" rule.
  auto s = connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "pw-addresses");
  ASSERT_TRUE(s) << imap_error_display(s.error());
  ASSERT_TRUE(select_folder_info(**s, "INBOX"));

  // Both UIDs go in one fetch, so both records come from the same parse of one server answer.
  auto records = fetch_headers_by_uids(**s, {1, 2});
  ASSERT_TRUE(records) << imap_error_display(records.error());
  ASSERT_EQ(records->size(), 2u);
  const HeaderRecord& obsolete = (*records)[0];
  // A From with no display name gives nullopt, not an empty string.
  EXPECT_EQ(obsolete.from_name, std::nullopt);
  EXPECT_EQ(obsolete.from_addr, "jane..doe@example.com");
  EXPECT_EQ(obsolete.to, "taro.@mobile.example.jp, jane@example.org");
  EXPECT_EQ(obsolete.cc, ".hanako@mobile.example.jp, bob@example.org");
  EXPECT_EQ(obsolete.subject, "№①");
  const HeaderRecord& comma = (*records)[1];
  // In From, the whole text before the angle-bracketed address becomes the name, comma included.
  EXPECT_EQ(comma.from_name, "Doe, John");
  EXPECT_EQ(comma.from_addr, "john@example.org");
  // Two bare addresses come back joined by ", " in their original order.
  EXPECT_EQ(comma.to, "a@x.test, b@y.test");
  EXPECT_EQ(comma.subject, "It’s “quoted”");
  EXPECT_TRUE(logout_step(**s));
}

}  // namespace
