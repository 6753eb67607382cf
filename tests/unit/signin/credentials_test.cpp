/*
 * Checks credential entry names and the secret read, write and delete wrappers against an
 * in-memory store. Names are a fixed prefix plus the address unchanged, and the wrappers refuse
 * over-long secrets and names, a NUL in a name, missing entries and non-UTF-8 data with fixed
 * messages.
 */
#include <gtest/gtest.h>

#include "core/signin/credentials.h"
#include "support/memory_secret_store.h"

namespace astel {
namespace {

TEST(CredentialNames, TakeTheAddressAsIs) {
  // Neither leading spaces nor letter case in the address are touched.
  EXPECT_EQ(password_credential_name(" Ivan@Example.ORG"), "astel_pw_ Ivan@Example.ORG");
  EXPECT_EQ(oauth_credential_name("a@b.c"), "astel_oauth_a@b.c");
}

// The limit is 1280 UTF-16 units. 1280 ASCII letters, 1280 two-byte Cyrillic letters and 640
// four-byte emoji (two units each) all fit, while one unit more in either form is refused with the
// same message.
TEST(Credentials, SecretLengthCountsUtf16Units) {
  test::MemorySecretStore store;
  const std::string too_long =
      "Не удалось сохранить секрет: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  struct Case {
    std::string secret;
    bool stored;
  };
  std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emojis;
  for (int i = 0; i < 640; ++i) emojis += emoji;
  const Case cases[] = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 1280; ++i) s += "ж"; return s; }(), true},  // 2560 UTF-8 bytes too
      {emojis, true},
      {emojis + "a", false},
  };
  for (const auto& c : cases) {
    auto r = write_secret(store, "astel_pw_x", c.secret);
    EXPECT_EQ(r.has_value(), c.stored) << c.secret.size();
    if (!r) EXPECT_EQ(r.error().detail, too_long);
  }
}

// An entry name may be 513 bytes. At 514 it is refused even on read, and a name with an embedded
// NUL is refused on write with a message whose start is checked.
TEST(Credentials, EntryNameLimits) {
  test::MemorySecretStore store;
  std::string ok(513, 'n');
  EXPECT_TRUE(write_secret(store, ok, "s"));
  auto r = read_secret(store, std::string(514, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "Ошибка доступа к keyring: Attribute 'username' is longer than platform limit of 513 chars");
  auto w = write_secret(store, std::string("astel_pw_a\0b", 12), "s");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().detail.rfind("Ошибка доступа к keyring: Attribute username is invalid", 0), 0u);
}

// A missing entry is an Auth error. Bytes that are not valid UTF-8 are refused on read, and
// deleting an absent entry reports failure.
TEST(Credentials, MissingAndBadBytes) {
  test::MemorySecretStore store;
  auto r = read_secret(store, "astel_pw_a@b.c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
  EXPECT_EQ(r.error().detail, "Не удалось прочитать секрет: No matching entry found in secure storage");
  ASSERT_TRUE(store.put("astel_pw_a@b.c", "\xc3("));
  EXPECT_EQ(read_secret(store, "astel_pw_a@b.c").error().detail, "Не удалось прочитать секрет: Data is not UTF-8 encoded");
  EXPECT_FALSE(delete_secret(store, "astel_oauth_a@b.c"));
}

}  // namespace
}  // namespace astel
