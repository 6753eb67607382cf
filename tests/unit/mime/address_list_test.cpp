// The address-list reader: a table of header values and the mailboxes (display name, address)
// they must give; the rows with broken shapes give what GMime's list parser gives.
#include <gtest/gtest.h>

#include <initializer_list>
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

struct Case {
  const char* value;
  Mailboxes want;
};

void expect_mailboxes(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_all(c.value), c.want) << c.value;
}

TEST(AddressList, ReadsMailboxes) {
  expect_mailboxes({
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
      {"<>, Ann Lee, ..@z.test, <a@>, ).ORHH@em.ca, @x.test", {}},
      {"", {}},
  });
}

// Without angle brackets the last word holding "@" is the address and the words before it the name.
TEST(AddressList, NameBeforeBareAddress) {
  expect_mailboxes({
      {"Big Bug bb@bug.com", {{"Big Bug", "bb@bug.com"}}},
      {"John Doe john@x.test, Ann <ann@x.test>", {{"John Doe", "john@x.test"}, {"Ann", "ann@x.test"}}},
      {"\"Lee, Ann\" A. ann.lee@x.test (work)", {{"Lee, Ann A.", "ann.lee@x.test"}}},
      {"=?utf-8?q?=D0=90=D0=BD=D0=BD=D0=B0?= Lee anna@x.test", {{"Анна Lee", "anna@x.test"}}},
      {"Team: Big Bug bb@bug.com, c@x.test;", {{"Big Bug", "bb@bug.com"}, {"", "c@x.test"}}},
      {"Big Bug bb@bug.com <b@x.test>", {{"Big Bug bb@bug.com", "b@x.test"}}},
      // No address at the end of the words: still a name alone.
      {"Big Bug bb@, Big Bug bb@bug.com\"x\", Big Bug b@[1.2", {}},
  });
}

// Dots at the start or end of a local part, or doubled (RFC 5322 section 4.4), are kept as written.
TEST(AddressList, ObsoleteLocalParts) {
  expect_mailboxes({
      {"jane..doe@example.com", {{"", "jane..doe@example.com"}}},
      {"Taro <taro.@mobile.example.jp>, .hanako@mobile.example.jp",
       {{"Taro", "taro.@mobile.example.jp"}, {"", ".hanako@mobile.example.jp"}}},
      {"\"Doe, Jane\" <jane..doe@example.com>", {{"Doe, Jane", "jane..doe@example.com"}}},
      {"Hanako Sato .hanako@mobile.example.jp", {{"Hanako Sato", ".hanako@mobile.example.jp"}}},
      {"taro.@mobile.example.jp (Taro)", {{"Taro", "taro.@mobile.example.jp"}}},
      {"Team: ..a@x.test, b.@x.test;", {{"", "..a@x.test"}, {"", "b.@x.test"}}},
      {"Mr. Lee <lee@x.test>", {{"Mr. Lee", "lee@x.test"}}},
      // Without an "@" such dots make no address.
      {"taro., .hanako", {}},
  });
}

// Words without an address before a comma and a named angle address after it are one mailbox.
TEST(AddressList, UnquotedCommaInName) {
  expect_mailboxes({
      {"Doe, John <john@example.org>", {{"Doe, John", "john@example.org"}}},
      {"Smith, Jane <jane@example.org>, bob@example.org", {{"Smith, Jane", "jane@example.org"}, {"", "bob@example.org"}}},
      {"ann@x.test, Doe, John (HR) <john@x.test>", {{"", "ann@x.test"}, {"Doe, John", "john@x.test"}}},
      {"=?utf-8?q?D=C3=B6e?=, J. <j@x.test>", {{"Döe, J.", "j@x.test"}}},
      {"Team: Doe, John <j@x.test>;", {{"Doe, John", "j@x.test"}}},
      // A real list stays a list.
      {"a@x.test, b@y.test", {{"", "a@x.test"}, {"", "b@y.test"}}},
      {"Ann <a@x.test>, Bob <b@x.test>", {{"Ann", "a@x.test"}, {"Bob", "b@x.test"}}},
      {"Ann Lee, bob@x.test", {{"", "bob@x.test"}}},
      {"Doe, <john@x.test>", {{"", "Doe"}, {"", "john@x.test"}}},
  });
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
