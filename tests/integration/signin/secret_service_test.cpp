// Credentials against a real Secret Service (gnome-keyring on a private bus). The parent tests run this
// binary again under tests/peers/secret_service.sh; the In* tests only run inside that environment.
#include <gtest/gtest.h>

#include <string>

#include "core/signin/credentials.h"
#include "core/signin/secret_store_libsecret.h"
#include "peers/peer_util.h"

namespace astel {
namespace {

// The marker names the environment variable that secret_service.sh sets for the inner run.
bool inside(const char* marker) { return test::inside_secret_service(marker); }

// Runs only in the outer process. It starts this binary again under the script with the keyring
// marker and the InKeyring.* filter, and passes only if that inner run exits 0.
TEST(SecretService, CredentialsWithGnomeKeyring) {
  if (inside("ASTEL_IN_KEYRING") || inside("ASTEL_IN_BARE_BUS")) GTEST_SKIP();
  EXPECT_EQ(test::run_self_under_secret_service("ASTEL_IN_KEYRING", "InKeyring.*"), 0);
}

TEST(SecretService, CredentialsWithoutSecretService) {
  if (inside("ASTEL_IN_KEYRING") || inside("ASTEL_IN_BARE_BUS")) GTEST_SKIP();
  // Same outer run, this time for the bare-bus environment and the InBareBus.* tests.
  EXPECT_EQ(test::run_self_under_secret_service("ASTEL_IN_BARE_BUS", "InBareBus.*", true), 0);
}

class InKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the inner run there is no keyring, so these tests skip.
    if (!inside("ASTEL_IN_KEYRING")) GTEST_SKIP() << "runs under secret_service.sh";
  }
  LibsecretStore store;
};

TEST_F(InKeyring, RoundTripKeepsExactText) {
  // A non-ASCII account name and a secret with emoji and quotes check that the text round-trips
  // byte for byte.
  std::string name = password_credential_name("Пользователь@пример.рф");
  std::string secret = "пароль with ✓ and 😀 and \"quotes\"";
  ASSERT_TRUE(write_secret(store, name, secret));
  auto back = read_secret(store, name);
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, secret);

  ASSERT_TRUE(write_secret(store, name, "second"));  // replaces, does not add
  EXPECT_EQ(read_secret(store, name).value(), "second");
  // The other account kind is another entry.
  EXPECT_FALSE(read_secret(store, oauth_credential_name("Пользователь@пример.рф")));
}

TEST_F(InKeyring, MissingEntryAndDelete) {
  std::string name = oauth_credential_name("nobody@example.org");
  auto missing = read_secret(store, name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Auth);
  EXPECT_EQ(missing.error().detail, "Не удалось прочитать секрет: No matching entry found in secure storage");
  EXPECT_FALSE(delete_secret(store, name));  // the caller ignores this

  ASSERT_TRUE(write_secret(store, name, "{}"));
  EXPECT_TRUE(delete_secret(store, name));
  EXPECT_FALSE(read_secret(store, name));
}

TEST_F(InKeyring, NonUtf8BytesReadBackAsError) {
  // put bypasses write_secret and stores two bytes that are not valid UTF-8; read_secret reports
  // them as an error instead of returning them.
  ASSERT_TRUE(store.put("astel_pw_raw@example.org", std::string("\xff\xfe", 2)));
  auto back = read_secret(store, "astel_pw_raw@example.org");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().detail, "Не удалось прочитать секрет: Data is not UTF-8 encoded");
}

class InBareBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside("ASTEL_IN_BARE_BUS")) GTEST_SKIP() << "runs under secret_service.sh --none";
  }
  LibsecretStore store;
};

// Read and write each fail with their own prefix followed by the storage-unreachable text; delete
// only returns false.
TEST_F(InBareBus, EveryCallSaysStorageIsOutOfReach) {
  const std::string prefix = "Couldn't access platform secure storage: ";
  auto r = read_secret(store, "astel_pw_a@b.c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail.rfind("Не удалось прочитать секрет: " + prefix, 0), 0u) << r.error().detail;
  auto w = write_secret(store, "astel_pw_a@b.c", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().detail.rfind("Не удалось сохранить секрет: " + prefix, 0), 0u) << w.error().detail;
  EXPECT_FALSE(delete_secret(store, "astel_pw_a@b.c"));
}

}  // namespace
}  // namespace astel
