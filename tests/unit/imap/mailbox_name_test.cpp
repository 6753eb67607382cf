#include <gtest/gtest.h>

#include "core/imap/mailbox_name.h"

namespace astel::imap {
namespace {

TEST(DecodeMailboxName, Table) {
  struct Case {
    const char* sent;
    const char* decoded;
  };
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Отправленные"},  // "," stands for "/"
      {"&BBIERQQ+BDQETwRJBDgENQ-", "Входящие"},
      {"&BCAEMAQxBD4EQgQw-/&BB4EQgRHBFEEQgRL-", "Работа/Отчёты"},
      {"&BBUESQRR-/Sent", "Ещё/Sent"},
      {"Q&-A", "Q&A"},
      {"&ZeVnLIqe-", "日本語"},
      {"&2D3eAA-", "😀"},  // a surrogate pair
      // Left as written: no closing "-", symbols outside the alphabet, stray bits, half a
      // character, a lone surrogate, "/" where "," belongs.
      {"R&D", "R&D"},
      {"&BB4 x-", "&BB4 x-"},
      {"&BB5-", "&BB5-"},
      {"&BB4E-", "&BB4E-"},
      {"&2D0-", "&2D0-"},
      {"&BB4EQgQ/BEA-", "&BB4EQgQ/BEA-"},
      {"a&BB4-b&-c&x", "aОb&c&x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_mailbox_name(c.sent), c.decoded) << c.sent;
}

}  // namespace
}  // namespace astel::imap
