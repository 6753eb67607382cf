// The address-list reader: a table of header values and the mailboxes (display name, address)
// they must give; the rows with broken shapes give what GMime's list parser gives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/mime/address_list.h"

namespace astel::mime {
namespace {

using Mailboxes = std::vector<std::pair<std::string, std::string>>;

Mailboxes read_all(const std::string& value) {
  Mailboxes out;
  AddressListReader reader(value);
  ListedMailbox m;
  while (reader.next(m)) out.emplace_back(decode_display_name(m.phrase), m.address);
  return out;
}

TEST(AddressList, ReadsMailboxes) {
  struct Case {
    const char* value;
    Mailboxes want;
  } cases[] = {
      {"Ann Lee <ann@x.test>, bob@x.test", {{"Ann Lee", "ann@x.test"}, {"", "bob@x.test"}}},
      {"\"Lee, Ann \\\"A\\\"\" <ann@x.test>", {{"Lee, Ann \"A\"", "ann@x.test"}}},
      {"=?utf-8?b?YWI=?= =?utf-8?b?Y2Q=?= <a@x.test>", {{"abcd", "a@x.test"}}},
      {"\"=?utf-8?q?A_B?=\" <a@x.test>", {{"A B", "a@x.test"}}},
      {"ann@x.test (Ann Lee) (second)", {{"Ann Lee", "ann@x.test"}}},
      {"Ann (boss) <ann@x.test> (c)", {{"Ann", "ann@x.test"}}},
      {"Team: a@x.test, B <b@x.test>;, c@x.test", {{"", "a@x.test"}, {"B", "b@x.test"}, {"", "c@x.test"}}},
      {"undisclosed-recipients:;", {}},
      {"G: a@x.test, Ann Lee; b@y.test", {{"", "a@x.test"}, {"", "b@y.test"}}},
      {"<@relay.test:a@x.test>", {{"", "a@x.test"}}},
      {"\"a b\"@x.test, a . b @ x . test, a@[10.0.0.1]", {{"", "\"a b\"@x.test"}, {"", "a.b@x.test"}, {"", "a@[10.0.0.1]"}}},
      {"Ann <ann@x.test", {{"Ann", "ann@x.test"}}},
      {"a@x.test,,, b@x.test", {{"", "a@x.test"}, {"", "b@x.test"}}},
      {"bob", {{"", "bob"}}},
      {"ann@x.test <ann@x.test>", {{"ann@x.test", "ann@x.test"}}},
      {"a@x.test;b@y.test, c@z.test", {{"", "a@x.test"}, {"", "c@z.test"}}},
      // No mailbox: an empty address, a name without one, a broken local part, no domain.
      {"<>, Ann Lee, x..y@z.test, .a@x.test, <a@>, ).ORHH@em.ca, @x.test", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.value), c.want) << c.value;
}

// Without angle brackets the last word holding "@" is the address and the words before it the name.
TEST(AddressList, NameBeforeBareAddress) {
  struct Case {
    const char* value;
    Mailboxes want;
  } cases[] = {
      {"Big Bug bb@bug.com", {{"Big Bug", "bb@bug.com"}}},
      {"John Doe john@x.test, Ann <ann@x.test>", {{"John Doe", "john@x.test"}, {"Ann", "ann@x.test"}}},
      {"\"Lee, Ann\" A. ann.lee@x.test (work)", {{"Lee, Ann A.", "ann.lee@x.test"}}},
      {"=?utf-8?q?=D0=90=D0=BD=D0=BD=D0=B0?= Lee anna@x.test", {{"Анна Lee", "anna@x.test"}}},
      {"Team: Big Bug bb@bug.com, c@x.test;", {{"Big Bug", "bb@bug.com"}, {"", "c@x.test"}}},
      {"Big Bug bb@bug.com <b@x.test>", {{"Big Bug bb@bug.com", "b@x.test"}}},
      // No address at the end of the words: still a name alone.
      {"Big Bug bb@, Big Bug bb@bug.com\"x\", Big Bug b@[1.2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.value), c.want) << c.value;
}

// Words glued to quoted strings are read one by one, as they always were, but in one pass: the
// value is not scanned again for each word.
TEST(AddressList, GluedQuotedWords) {
  const Mailboxes want = {{"", "a"}, {"", "\"b \""}, {"", "a"}, {"", "\"b \"@x"}, {"", "c@x"}};
  EXPECT_EQ(read_all("a\"b \"a\"b \"@x, c@x"), want);
  EXPECT_EQ(read_all("a\"\"b@x, a\"\"@x"), (Mailboxes{{"", "a"}, {"", "\"\""}, {"", "b@x"}, {"", "a"}}));
  std::string value;
  for (int i = 0; i < 2000; ++i) value += "a\"b\"";
  EXPECT_EQ(read_all(value + "@x").size(), 4000u);
}

}  // namespace
}  // namespace astel::mime
