// The sender and recipients of header records whose addresses real mail writes loosely: obsolete
// local parts kept as written, and display names with an unquoted comma.
#include <gtest/gtest.h>

#include "core/imap/header_fetch.h"

using namespace astel::imap;

namespace {

// Each case feeds one header block through parse_header_fetch and checks the sender and recipient
// fields; to and cc come out as bare addresses joined by ", ", even when the header gave a display
// name.
TEST(HeaderRecordAddresses, KeptAsWritten) {
  // from_name and from_addr are optional because a bare From address yields no name, as the first
  // case expects; to and cc are plain strings, empty when the field is absent.
  struct Case {
    const char* header;
    std::optional<std::string> from_name;
    std::optional<std::string> from_addr;
    std::string to;
    std::string cc;
  } cases[] = {
      {"From: jane..doe@example.com\r\nTo: taro.@mobile.example.jp, .hanako@mobile.example.jp\r\n"
       "Cc: Jane <jane..doe@example.com>\r\n",
       std::nullopt, "jane..doe@example.com", "taro.@mobile.example.jp, .hanako@mobile.example.jp",
       "jane..doe@example.com"},
      {"From: Taro <taro.@mobile.example.jp>\r\nTo: =?utf-8?b?6Iqx5a2Q?= <.hanako@mobile.example.jp>\r\n", "Taro",
       "taro.@mobile.example.jp", ".hanako@mobile.example.jp", ""},
      {"From: Doe, John <john@example.org>\r\nTo: Smith, Jane <jane@example.org>, bob@example.org\r\n"
       "Cc: a@x.test, b@y.test\r\n",
       "Doe, John", "john@example.org", "jane@example.org, bob@example.org", "a@x.test, b@y.test"},
  };
  for (const auto& c : cases) {
    FetchData item;
    item.uid = 1;
    // The block gets an extra CRLF so it ends with the blank line that closes a header; the item
    // name and section text stay fixed and only the data varies.
    item.sections.push_back(
        BodySection{"BODY", "HEADER.FIELDS (FROM TO CC)", std::nullopt, std::string(c.header) + "\r\n"});
    const HeaderRecord r = parse_header_fetch(item);
    // Streaming the header into each failure names the case that failed.
    EXPECT_EQ(r.from_name, c.from_name) << c.header;
    EXPECT_EQ(r.from_addr, c.from_addr) << c.header;
    EXPECT_EQ(r.to, c.to) << c.header;
    EXPECT_EQ(r.cc, c.cc) << c.header;
  }
}

}  // namespace
