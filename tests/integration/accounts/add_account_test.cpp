// Adding accounts: the password one against a real Secret Service (the parent test re-runs this binary
// under tests/peers/secret_service.sh), the OAuth one against a scripted token endpoint on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/accounts.h"
#include "core/signin/credentials.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "core/sync/sync.h"
#include "core/signin/oauth.h"
#include "core/signin/secret_store_libsecret.h"
#include "peers/dovecot_peer.h"
#include "peers/peer_util.h"
#include "peers/test_ca.h"
#include "peers/token_server.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "support/memory_secret_store.h"
#include "support/sql_scalar.h"
#include "util/json_keys.h"

namespace astel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tells the run under the Secret Service apart from the plain run, by the same marker variable
// that the outer test below passes to run_self_under_secret_service.
bool in_keyring() { return test::inside_secret_service("ASTEL_IN_KEYRING"); }

// Creates the database in the temporary folder. A failed init is recorded as a non-fatal
// expectation failure with its message, and the caller gets null back.
std::unique_ptr<Database> open_db(const test::TempDir& dir) {
  auto db = init_database(dir.path);
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return db ? std::move(*db) : nullptr;
}

// Returns the account's (name, role) pairs in id order. Comparing them with kSeeded therefore also
// checks the order the folders were inserted in, not just the set.
std::vector<std::pair<std::string, std::string>> folder_names(Database& db, int64_t account_id) {
  std::vector<std::pair<std::string, std::string>> out;
  db.with([&](Connection& c) {
    auto st = c.prepare("SELECT name, role FROM folders WHERE account_id = ?1 ORDER BY id");
    st.bind(1, account_id);
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
  });
  return out;
}

// The five folders a new account gets, password or OAuth alike, in the order their rows are
// created.
const std::vector<std::pair<std::string, std::string>> kSeeded = {
    {"INBOX", "inbox"}, {"Sent", "sent"}, {"Drafts", "drafts"}, {"Trash", "trash"}, {"Spam", "spam"}};

// Fixed example servers with provider "other" and no display name; the tests change only the
// fields under check.
AddPasswordAccountParams params(const std::string& email, const std::string& password) {
  return {email, std::nullopt, "other", "imap.example.test", 993, "smtp.example.test", 465, password};
}

// Outside the keyring, re-runs this binary with only InKeyring.* selected and the marker set; exit
// code 0 means every InKeyring test passed there. Inside the re-run it skips itself, so the binary
// does not start itself again.
TEST(SecretService, PasswordAccountsWithGnomeKeyring) {
  if (in_keyring()) GTEST_SKIP();
  EXPECT_EQ(test::run_self_under_secret_service("ASTEL_IN_KEYRING", "InKeyring.*"), 0);
}

class InKeyring : public ::testing::Test {
 protected:
  // In a plain run every InKeyring test is skipped here, before any database is opened.
  void SetUp() override {
    if (!in_keyring()) GTEST_SKIP() << "runs under secret_service.sh";
    db = open_db(dir);
  }
  test::TempDir dir{"astel-accounts"};
  std::unique_ptr<Database> db;
  LibsecretStore store;
};

// The password is stored under "astel_pw_" plus the address exactly as typed, and the accounts row
// holds only that reference. The Cyrillic letters in the password make a byte search for it below
// meaningful.
TEST_F(InKeyring, PasswordGoesToTheKeyringNotTheDatabase) {
  const std::string password = "Tr0ub4dor&3-пароль";
  auto p = params("Alice@Example.test", password);
  p.display_name = "Алиса";
  p.provider = "gmail";
  auto acc = accounts_add_password(*db, store, p);
  ASSERT_TRUE(acc) << app_error_display(acc.error());
  EXPECT_EQ(acc->email, "Alice@Example.test");
  EXPECT_EQ(acc->display_name, "Алиса");
  EXPECT_EQ(acc->auth_type, "password");
  EXPECT_EQ(acc->imap_host, "imap.example.test");
  EXPECT_EQ(acc->imap_port, 993);
  EXPECT_EQ(acc->smtp_port, 465);
  EXPECT_TRUE(acc->smtp_saves_sent);
  EXPECT_FALSE(acc->last_sync_at);
  EXPECT_EQ(folder_names(*db, acc->id), kSeeded);
  EXPECT_EQ(read_secret(store, "astel_pw_Alice@Example.test").value(), password);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts WHERE keyring_ref = 'astel_pw_Alice@Example.test'"), 1);

  // Nowhere in the database files, not even in the journal.
  db.reset();
  for (const auto& f : fs::directory_iterator(dir.path)) {
    EXPECT_EQ(test::read_file(f.path()).find(password), std::string::npos) << f.path();
  }
}

// A second add for the same address fails with DB_ERROR while the stored secret stays "working".
// This shows the duplicate is refused before the keyring is written.
TEST_F(InKeyring, ExistingAddressIsRefusedBeforeItsPasswordIsTouched) {
  ASSERT_TRUE(accounts_add_password(*db, store, params("bob@example.test", "working")));
  auto again = accounts_add_password(*db, store, params("bob@example.test", "typo"));
  ASSERT_FALSE(again);
  EXPECT_EQ(app_error_to_payload(again.error()), (ErrorPayload{"DB_ERROR", "Ошибка базы данных"}));
  EXPECT_EQ(read_secret(store, "astel_pw_bob@example.test").value(), "working");
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 1);

  // Another letter case is another account.
  auto upper = accounts_add_password(*db, store, params("Bob@example.test", "second"));
  // Addresses are compared with letter case, so "Bob@" gets its own row and its own secret beside
  // "bob@".
  ASSERT_TRUE(upper);
  EXPECT_EQ(read_secret(store, "astel_pw_Bob@example.test").value(), "second");
  EXPECT_EQ(read_secret(store, "astel_pw_bob@example.test").value(), "working");
}

// A sent copy is kept only for "gmail", "yandex" and "mailru" in exactly that spelling: "Gmail",
// "outlook" and "" give false. An empty display name stays an empty string, not null. That is why
// only a, d, e and f count as NULL, 4 in all.
TEST(AddPassword, DisplayNameAndSentCopyDefaults) {
  test::TempDir dir{"astel-accounts"};
  auto db = open_db(dir);
  test::MemorySecretStore store;
  struct Case {
    const char* email;
    std::optional<std::string> display_name;
    const char* provider;
    bool saves_sent;
  } cases[] = {
      {"a@x.test", std::nullopt, "gmail", true}, {"b@x.test", "", "yandex", true},
      {"c@x.test", "C", "mailru", true},         {"d@x.test", std::nullopt, "Gmail", false},
      {"e@x.test", std::nullopt, "outlook", false}, {"f@x.test", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    auto p = params(c.email, "pw");
    p.display_name = c.display_name;
    p.provider = c.provider;
    auto acc = accounts_add_password(*db, store, p);
    ASSERT_TRUE(acc) << c.email;
    EXPECT_EQ(acc->display_name, c.display_name) << c.email;
    EXPECT_EQ(acc->smtp_saves_sent, c.saves_sent) << c.email;
    EXPECT_EQ(acc->provider, c.provider);
  }
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts WHERE display_name IS NULL"), 4);
}

// The reader ignores unknown keys such as "somethingElse" and reads a missing or null displayName
// as none. A port given as a string is a type error. 4294967296 is 2^32, above the i32 range, so
// it is an invalid value.
TEST(AddPassword, ParamsReader) {
  const json full = {{"email", "a@x"},    {"displayName", nullptr}, {"provider", "p"}, {"imapHost", "i"},
                     {"imapPort", 993},   {"smtpHost", "s"},        {"smtpPort", 465}, {"password", "pw"},
                     {"somethingElse", 1}};
  auto ok = add_password_params_from_json(full);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->imap_port, 993);
  EXPECT_FALSE(ok->display_name);

  auto without = [&](const char* key) {
    json j = full;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, json v) {
    json j = full;
    j[key] = v;
    return j;
  };
  struct Case {
    json input;
    std::string error;  // empty: reads
  } cases[] = {
      {without("displayName"), ""},
      {without("email"), "missing field `email`"},
      {without("password"), "missing field `password`"},
      {with("imapPort", "993"), "invalid type: string \"993\", expected i32"},
      {with("smtpPort", 4294967296), "invalid value: integer `4294967296`, expected i32"},
      {with("displayName", 5), "invalid type: integer `5`, expected a string"},
      {json::array(), "invalid type: sequence, expected struct AddPasswordAccountParams"},
      {"x", "invalid type: string \"x\", expected struct AddPasswordAccountParams"},
      {[&] {
         // With both a wrong type and a missing field, the expected error names the smtpPort type,
         // so the type error wins over the missing "email".
         json j = with("smtpPort", "465");
         j.erase("email");
         return j;
       }(),
       "invalid type: string \"465\", expected i32"},
  };
  for (const auto& c : cases) {
    auto r = add_password_params_from_json(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input.dump();
    } else {
      ASSERT_FALSE(r) << c.input.dump();
      EXPECT_EQ(r.error(), c.error) << c.input.dump();
    }
  }
}

TEST(AddPassword, RepeatedKeyIsRefused) {
  // Parsing keeps the repeat visible, so the reader refuses the second "password" instead of
  // silently taking one of the two values.
  auto v = parse_json_marking_duplicates(
      R"({"email":"a@x","provider":"p","imapHost":"i","imapPort":993,"smtpHost":"s","smtpPort":465,)"
      R"("password":"pw","password":"other"})");
  ASSERT_TRUE(v);
  auto r = add_password_params_from_json(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `password`");
}

// The OAuth add against a scripted token endpoint.
class AddOAuth : public ::testing::Test {
 protected:
  // The fixed clock makes token expiry exact. Every endpoint points at port 9 on loopback, so only
  // a provider that serve() redirects can reach a server; any other gets a failed connection.
  void SetUp() override {
    db = open_db(dir);
    oauth.data_dir = dir.path;
    oauth.now = [] { return int64_t{1'700'000'000}; };
    oauth.timeout_secs = 10;
    // The shipped providers with their mail servers, their OAuth endpoints on a closed loopback port.
    oauth.providers = oauth_providers_default();
    for (auto& p : oauth.providers) {
      p.authorize_url = "https://127.0.0.1:9/authorize";
      p.token_url = "https://127.0.0.1:9/token";
      p.redirect_url = "https://x/code";
      p.scope = "";
    }
  }

  // Writes client keys for yandex alone, so mailru fails for lack of keys. Only providers[0] is
  // redirected to the server, and the yandex tests expect their request there. Calling serve again
  // replaces the server, along with its log of requests.
  void serve(const json& answers) {
    test::write_file(dir.file("oauth.json"), R"({"yandex":{"clientId":"cid","clientSecret":"sec"}})");
    server.emplace(answers);
    oauth.tls = server->tls_settings();
    oauth.providers[0].token_url = server->base_url() + "/token";
  }

  // The fixed verifier "verifier-43" and the code both show up in the exchange body checked below.
  Result<Account> add(const std::string& provider, const std::string& email, const std::string& code = "C0DE") {
    return accounts_add_oauth(*db, store, oauth, provider, email, code, "verifier-43");
  }

  // A single 200 answer. With the fixed clock, expires_in 600 gives the expiry 1,700,000,000 + 600
  // = 1,700,000,600 stored below.
  static json tokens(bool with_refresh) {
    json body = {{"access_token", "AT"}, {"token_type", "bearer"}, {"expires_in", 600}};
    if (with_refresh) body["refresh_token"] = "RT";
    return json::array({{{"status", 200}, {"body", body.dump()}}});
  }

  test::TempDir dir{"astel-oauth-add"};
  std::unique_ptr<Database> db;
  OAuthSetup oauth;
  test::MemorySecretStore store;
  std::optional<test::TokenServer> server;
};

TEST_F(AddOAuth, NewAccountWithPresetServers) {
  serve(tokens(true));
  // The pasted code carries spaces and CRLF; the request body below shows they were trimmed to
  // "C0DE" and that redirect_uri is percent-encoded.
  auto acc = add("yandex", "U@ya.ru", "  C0DE\r\n");
  ASSERT_TRUE(acc) << app_error_display(acc.error());
  EXPECT_EQ(acc->auth_type, "oauth2");
  EXPECT_EQ(acc->provider, "yandex");
  EXPECT_EQ(acc->imap_host, "imap.yandex.ru");
  EXPECT_EQ(acc->imap_port, 993);
  EXPECT_EQ(acc->smtp_host, "smtp.yandex.ru");
  EXPECT_EQ(acc->smtp_port, 465);
  EXPECT_FALSE(acc->display_name);
  EXPECT_TRUE(acc->smtp_saves_sent);
  EXPECT_EQ(folder_names(*db, acc->id), kSeeded);
  EXPECT_EQ(stored_tokens_from_json(store.get("astel_oauth_U@ya.ru").value()).value(),
            (StoredTokens{"AT", "RT", 1'700'000'600}));
  // The pasted code reached the endpoint trimmed.
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], "grant_type=authorization_code&code=C0DE&code_verifier=verifier-43&redirect_uri=https%3A%2F%2Fx%2Fcode");
}

TEST_F(AddOAuth, SigningInAgainKeepsTheRow) {
  ASSERT_TRUE(accounts_add_password(*db, store, params("p@ya.ru", "pw")));
  serve(tokens(true));
  // The row keeps auth type, host, keyring reference and creation time, so any rewrite by the
  // OAuth add would change this string.
  auto row = [&] {
    return db->with([](Connection& c) {
               auto st = c.prepare("SELECT id, auth_type, imap_host, keyring_ref, created_at FROM accounts");
               st.step_row();
               return st.text(1) + "|" + st.text(2) + "|" + st.text(3) + "|" + std::to_string(st.i64(4));
             })
        .value();
  };
  const std::string before = row();
  auto acc = add("yandex", "p@ya.ru");
  ASSERT_TRUE(acc) << app_error_display(acc.error());
  // Signing in with OAuth to an address that already has a password account leaves that row as it
  // was. The tokens are stored beside the password secret, not in its place.
  EXPECT_EQ(acc->auth_type, "password");
  EXPECT_EQ(acc->imap_host, "imap.example.test");
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM folders"), 5);
  EXPECT_EQ(row(), before);
  EXPECT_TRUE(store.contains("astel_oauth_p@ya.ru"));
  EXPECT_EQ(store.get("astel_pw_p@ya.ru").value(), "pw");
}

TEST_F(AddOAuth, FailuresStoreNothing) {
  serve(tokens(false));
  // Without a refresh token the add fails with AUTH_ERROR, and neither a secret nor a row is left
  // behind.
  auto no_refresh = add("yandex", "n@ya.ru");
  ASSERT_FALSE(no_refresh);
  EXPECT_EQ(app_error_to_payload(no_refresh.error()), (ErrorPayload{"AUTH_ERROR", "Сервер не вернул refresh-токен"}));
  EXPECT_FALSE(store.contains("astel_oauth_n@ya.ru"));
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 0);

  // mailru has no keys in oauth.json: the client keys fail before any request.
  auto no_keys = add("mailru", "m@mail.ru");
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(app_error_to_payload(no_keys.error()),
            (ErrorPayload{"AUTH_ERROR", "В oauth.json нет ключей для провайдера «mailru»"}));
  // The count is still 1 from the first add, which proves mailru failed before sending any
  // request.
  EXPECT_EQ(server->requests().size(), 1u);  // only the first add reached the endpoint

  // A refused exchange names the transport's failure and stores nothing either.
  serve(json::array({{{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}));
  auto refused = add("yandex", "r@ya.ru");
  ASSERT_FALSE(refused);
  EXPECT_EQ(app_error_to_payload(refused.error()),
            (ErrorPayload{"AUTH_ERROR", "Обмен кода на токен не удался: Server returned error response"}));
  EXPECT_FALSE(store.contains("astel_oauth_r@ya.ru"));
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(AddOAuth, UnknownProviderReadsNoFile) {
  // An unreadable oauth.json would fail with its own text; the provider check comes first.
  fs::create_directory(dir.file("oauth.json"));
  for (const char* provider : {"gmail", "Yandex", ""}) {
    auto r = add(provider, "x@y.z");
    ASSERT_FALSE(r);
    EXPECT_EQ(app_error_to_payload(r.error()),
              (ErrorPayload{"INVALID_OP", fmt::format("Провайдер «{}» не поддержан", provider)}));
  }
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM accounts"), 0);
}

// The new account's first synchronisation logs in with the access token over XOAUTH2.
TEST_F(AddOAuth, NewAccountSynchronisesOverXoauth2) {
  test::DovecotPeer dovecot;
  // The Dovecot user's password is the very access token the endpoint hands out, matching the
  // XOAUTH2 login that the synchronisation makes.
  dovecot.add_user("x@ya.ru", "bearer-token");
  dovecot.inject("x@ya.ru", "INBOX",
                 "From: a@example.test\r\nSubject: hi\r\nMessage-ID: <hi@example.test>\r\n\r\nhello\r\n");
  json body = {{"access_token", "bearer-token"}, {"token_type", "bearer"}, {"expires_in", 3600}, {"refresh_token", "RT"}};
  serve(json::array({{{"status", 200}, {"body", body.dump()}}}));
  // This test's provider keeps its mail on loopback; the new account takes its servers from the setup.
  oauth.providers[0].imap_host = "127.0.0.1";
  oauth.providers[0].imap_port = dovecot.port();
  oauth.providers[0].smtp_host = "127.0.0.1";
  oauth.providers[0].smtp_port = 1;
  auto acc = add("yandex", "x@ya.ru");
  ASSERT_TRUE(acc) << app_error_display(acc.error());
  EXPECT_EQ(acc->imap_host, "127.0.0.1");
  EXPECT_EQ(acc->imap_port, dovecot.port());
  EXPECT_EQ(acc->smtp_host, "127.0.0.1");
  EXPECT_EQ(acc->smtp_port, 1);

  // Sessions are opened from the account's stored tokens and the OAuth setup, trusting Dovecot's
  // CA. One synchronised message and a nonzero last_seen_uid on INBOX show the login succeeded.
  PoolRegistry pools(account_session_opener({db.get(), &store, &oauth, dovecot.tls_settings()}));
  auto r = sync_account(SyncServices{*db, pools, nullptr}, acc->id);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(test::scalar(*db, "SELECT COUNT(*) FROM folders WHERE name = 'INBOX' AND last_seen_uid > 0"), 1);
}

}  // namespace
}  // namespace astel
