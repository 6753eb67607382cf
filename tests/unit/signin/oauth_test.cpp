/*
 * Checks the OAuth sign-in pieces: the PKCE verifier and challenge, form encoding and the
 * authorize address, reading client keys from oauth.json, the start command, the token record's
 * JSON, and how get_access_token answers from stored tokens. The fixture points an OAuthSetup at a
 * temporary data folder with the default providers, and write replaces oauth.json there. Tests
 * that fix setup.now make expiry times predictable, and the last test checks that damaged secrets
 * appear neither in replies nor in log lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/accounts_oauth.h"
#include "core/signin/oauth.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

namespace fs = std::filesystem;

TEST(Pkce, Rfc7636AppendixB) {
  // The challenge for a fixed verifier is compared with a fixed expected value, pinning the S256
  // hashing and unpadded base64url encoding.
  PkcePair p = pkce_from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(p.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshVerifiersAreUrlSafeAndDiffer) {
  // A fresh verifier has 43 base64url characters, the unpadded length for 32 bytes, and two calls
  // differ.
  PkcePair a = pkce_new(), b = pkce_new();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// Letters, digits and *-._ pass through. A space becomes +, and every other byte, including each
// byte of UTF-8 text, becomes % and two uppercase hex digits.
TEST(FormUrlEncode, KeepsOnlyTheSafeSet) {
  EXPECT_EQ(form_url_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_url_encode("a b+c/d:e~"), "a+b%2Bc%2Fd%3Ae%7E");
  EXPECT_EQ(form_url_encode("ключ"), "%D0%BA%D0%BB%D1%8E%D1%87");
}

ProviderOAuthClient client_of(const OAuthProvider& p) {
  // The client id holds a space, so the expected address shows form encoding at work as id+1.
  return {"id 1", "secret", p.authorize_url, p.token_url, p.redirect_url, p.scope};
}

// Parameters come in a fixed order with the redirect address form-encoded; only the second default
// provider's address ends with a scope.
TEST(AuthorizeAddress, PairsInOrderScopeOnlyForMailru) {
  auto providers = oauth_providers_default();
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(authorize_address(client_of(providers[0]), "st", "ch"),
            "https://oauth.yandex.ru/authorize?response_type=code&client_id=id+1&state=st&code_challenge=ch"
            "&code_challenge_method=S256&redirect_uri=https%3A%2F%2Foauth.yandex.ru%2Fverification_code");
  EXPECT_EQ(authorize_address(client_of(providers[1]), "st", "ch"),
            "https://oauth.mail.ru/login?response_type=code&client_id=id+1&state=st&code_challenge=ch"
            "&code_challenge_method=S256&redirect_uri=https%3A%2F%2Foauth.mail.ru%2Fverification_code"
            "&scope=mail.imap");
}

// setup reads oauth.json from the temporary folder. write opens the file in binary mode so the
// given bytes reach it unchanged.
class OAuthConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    setup.providers = oauth_providers_default();
    setup.data_dir = dir;
  }
  void write(const std::string& text) { std::ofstream(dir / "oauth.json", std::ios::binary) << text; }
  test::TempDir tmp{"astel-oauth"};
  const fs::path dir = tmp.path;
  OAuthSetup setup;
};

// The second row's bytes get the same message as a missing file. An unknown provider name gets a
// different text from a known provider with no keys or with null keys. Reader errors end with the
// byte offset where reading stopped, and a repeated provider key is refused.
TEST_F(OAuthConfigFile, ErrorTable) {
  const std::string missing = "Не найден файл настроек OAuth: " + (dir / "oauth.json").string() +
                              ". Создайте его с client_id/client_secret (см. README, раздел OAuth).";
  struct Case {
    const char* file;  // nullptr: no file
    const char* provider;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {nullptr, "yandex", missing},
      {"\xff\xfe{}", "yandex", missing},
      {R"({"yandex":{"clientId":"a","clientSecret":"b"}})", "gmail", "Неизвестный провайдер"},
      {R"({"yandex":{"clientId":"a","clientSecret":"b"}})", "mailru", "В oauth.json нет ключей для провайдера «mailru»"},
      {R"({"yandex":{"clientId":"a","clientSecret":"b"},"mailru":null})", "mailru",
       "В oauth.json нет ключей для провайдера «mailru»"},
      {R"({"yandex":{"clientId":"a"}})", "yandex", "Ошибка чтения oauth.json: missing field `clientSecret` at byte 25"},
      {R"({"yandex":{"clientId":5,"clientSecret":"b"}})", "yandex",
       "Ошибка чтения oauth.json: invalid type: integer, expected a string at byte 23"},
      {R"({"yandex":[]})", "yandex", "Ошибка чтения oauth.json: invalid type: sequence, expected struct ProviderKeys at byte 10"},
      {R"({"yandex":{"clientId":"a","clientSecret":"b"},"yandex":null})", "yandex",
       "Ошибка чтения oauth.json: duplicate field `yandex` at byte 54"},
      {"{not json", "yandex", "Ошибка чтения oauth.json: key must be a string at byte 1"},
      {"[]", "yandex", "Ошибка чтения oauth.json: invalid type: sequence, expected struct OAuthConfig at byte 0"},
      {R"({"yandex":{"clientId":"a","clientSecret":"b"}})", "yandex", ""},
  };
  for (const auto& c : cases) {
    // The file is removed before each row so a row without a file does not see the previous row's
    // text.
    fs::remove(dir / "oauth.json");
    if (c.file) write(c.file);
    auto r = provider_oauth_client(setup, c.provider);
    SCOPED_TRACE(c.file ? c.file : "(none)");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->client_id, "a");
      EXPECT_EQ(r->client_secret, "b");
      EXPECT_EQ(r->token_url, "https://oauth.yandex.ru/token");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The address carries the challenge computed from the returned verifier, so the exchange can be
// finished with that verifier. A provider with no keys is an Auth error whose detail is the config
// message.
TEST_F(OAuthConfigFile, StartGivesVerifierAndAddress) {
  write(R"({"mailru":{"clientId":"cid","clientSecret":"cs"}})");
  auto start = oauth_start(setup, "mailru");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->verifier.size(), 43u);
  EXPECT_NE(start->authorize_address.find("&code_challenge=" + pkce_from_verifier(start->verifier).challenge + "&"),
            std::string::npos);
  auto bad = oauth_start(setup, "yandex");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Auth);
  EXPECT_EQ(bad.error().detail, "В oauth.json нет ключей для провайдера «yandex»");
}

// The start command opens the consent page through the shell exactly once and replies with only
// the verifier; an unknown provider fails before any address is opened.
TEST_F(OAuthConfigFile, StartCommandOpensTheConsentPage) {
  write(R"({"yandex":{"clientId":"cid","clientSecret":"cs"}})");
  testing::FakeShell shell;
  AppContext ctx;
  ctx.shell = &shell;
  ctx.oauth = &setup;
  auto r = accounts_oauth_start(ctx, "yandex");
  ASSERT_TRUE(r);
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j.dump(), R"({"verifier":")" + r->verifier + "\"}");
  auto calls = shell.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The state value that follows is generated, so only the prefix up to it is compared.
  EXPECT_EQ(calls[0].rfind("open_url https://oauth.yandex.ru/authorize?response_type=code&client_id=cid&state=", 0), 0u);
  EXPECT_FALSE(accounts_oauth_start(ctx, "other"));
  EXPECT_EQ(shell.calls().size(), 1u);
}

TEST(StoredTokensJson, FixedKeyOrderAndStrictReading) {
  // Writing uses the order access, refresh, expiresAt and escapes quotes. Reading accepts any
  // order and a negative time but refuses a fractional or string expiresAt and a missing refresh.
  EXPECT_EQ(stored_tokens_to_json({"a\"", "r", 1700000000}), R"({"access":"a\"","refresh":"r","expiresAt":1700000000})");
  auto back = stored_tokens_from_json(R"({"expiresAt":-5,"refresh":"r","access":"a"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (StoredTokens{"a", "r", -5}));
  EXPECT_FALSE(stored_tokens_from_json(R"({"access":"a","refresh":"r","expiresAt":1.5})"));
  EXPECT_FALSE(stored_tokens_from_json(R"({"access":"a","refresh":"r","expiresAt":"5"})"));
  EXPECT_FALSE(stored_tokens_from_json(R"({"access":"a","expiresAt":5})"));
}

TEST(StoredTokensFromResponse, DefaultsAndPreviousRefresh) {
  OAuthSetup setup;
  // With now at 1000, an expires_in of 120 gives expiresAt 1120. Without expires_in it is taken as
  // 3600 seconds, giving 4600, and without a refresh token the previous one, R1, is kept.
  setup.now = [] { return int64_t{1000}; };
  TokenAnswer full{"A", "bearer", 120, std::string("R2")};
  EXPECT_EQ(stored_tokens_from_response(setup, full, std::string("R1")), (StoredTokens{"A", "R2", 1120}));
  TokenAnswer bare{"A", "bearer", std::nullopt, std::nullopt};
  EXPECT_EQ(stored_tokens_from_response(setup, bare, std::string("R1")), (StoredTokens{"A", "R1", 4600}));
}

TEST(AccessToken, StoredTokenStillValidIsReturnedWithoutNetwork) {
  OAuthSetup setup;
  setup.providers = oauth_providers_default();
  // The data folder does not exist, so a refresh attempt would fail. A token expiring at 1061 is
  // returned at 1000 from the store alone.
  setup.data_dir = "/nonexistent";
  setup.now = [] { return int64_t{1000}; };
  test::MemorySecretStore store;
  ASSERT_TRUE(save_tokens(store, "astel_oauth_u@ya.ru", {"tok", "ref", 1061}));
  auto t = get_access_token(setup, store, "u@ya.ru", "yandex");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "tok");

  // An account with no entry gets the store's missing-entry text as an AUTH_ERROR.
  auto none = get_access_token(setup, store, "other@ya.ru", "yandex");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (ErrorPayload{"AUTH_ERROR",
                                         "Не удалось прочитать секрет: No matching entry found in secure storage"}));
  // A record whose access is a number is reported with the reader's type error and byte offset.
  ASSERT_TRUE(store.put("astel_oauth_bad@ya.ru", "{\"access\":1}"));
  auto bad = get_access_token(setup, store, "bad@ya.ru", "yandex");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            (ErrorPayload{"AUTH_ERROR", "Повреждённые токены: invalid type: integer, expected a string at byte 11"}));
}

// A damaged token entry or oauth.json must not carry its secret into a reply or a log line: the
// reader's text says where it broke, never what it read.
TEST_F(OAuthConfigFile, DamagedSecretsReachNoReplyAndNoLog) {
  // In rows with a malformed record, reading fails before any refresh. Rows with expiresAt 0 are
  // expired at now 1000, so the refresh reads oauth.json first and fails there.
  setup.now = [] { return int64_t{1000}; };
  struct Case {
    const char* tokens;      // the stored entry
    const char* oauth_json;  // nullptr: none (the stored tokens are still valid)
    std::string message;     // the AUTH_ERROR reply
  };
  const Case cases[] = {
      {R"({"access":"tok-SECRET-1","refresh":"ref-SECRET-2","expiresAt":"SECRET-3"})", nullptr,
       "Повреждённые токены: invalid type: string, expected i64 at byte 72"},
      {R"({"access":"tok-SECRET-1","refresh":"ref-SECRET-2")", nullptr,
       "Повреждённые токены: EOF while parsing an object at byte 49"},
      {R"({"access":"tok-SECRET-1"x,"refresh":"r","expiresAt":5})", nullptr,
       "Повреждённые токены: expected `,` or `}` at byte 24"},
      {R"({"access":"tok-SECRET-1","access":"tok-SECRET-2","refresh":"r","expiresAt":5})", nullptr,
       "Повреждённые токены: duplicate field `access` at byte 33"},
      {"tok-SECRET-1", nullptr, "Повреждённые токены: expected ident at byte 1"},
      {R"({"access":"tok-SECRET-1","refresh":"ref-SECRET-2","expiresAt":1e400})", nullptr,
       "Повреждённые токены: number out of range at byte 67"},
      // Expired tokens: the refresh reads oauth.json first.
      {R"({"access":"tok-SECRET-1","refresh":"ref-SECRET-2","expiresAt":0})",
       R"({"yandex":{"clientId":"cid","clientSecret":"cs-SECRET")",
       "Ошибка чтения oauth.json: EOF while parsing an object at byte 54"},
      {R"({"access":"tok-SECRET-1","refresh":"ref-SECRET-2","expiresAt":0})",
       R"({"yandex":{"clientId":"cid","clientSecret":cs-SECRET}})",
       "Ошибка чтения oauth.json: expected value at byte 43"},
      {R"({"access":"tok-SECRET-1","refresh":"ref-SECRET-2","expiresAt":0})",
       R"({"yandex":{"clientId":"cid","clientSecret":5,"x":"cs-SECRET"}})",
       "Ошибка чтения oauth.json: invalid type: integer, expected a string at byte 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    fs::remove(dir / "oauth.json");
    if (c.oauth_json) write(c.oauth_json);
    test::MemorySecretStore store;
    ASSERT_TRUE(store.put("astel_oauth_u@ya.ru", c.tokens));
    // Logs are captured from trace level up so every line the failing call writes is seen; exactly
    // one line, the command error, is expected.
    auto sink = testing::capture_logs("trace");
    auto token = get_access_token(setup, store, "u@ya.ru", "yandex");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), (ErrorPayload{"AUTH_ERROR", c.message}));
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Ошибка команды: Ошибка аутентификации: " + c.message);
    // Every planted value contains SECRET, so its absence shows the log line carried none of the
    // stored values.
    EXPECT_EQ(lines[0].message.find("SECRET"), std::string::npos);
  }
  // The same oauth.json texts reach the sign-in's reply.
  write(R"({"yandex":{"clientId":"cid","clientSecret":"cs-SECRET")");
  // oauth_start reads the same damaged file and, through app_error_to_payload, yields the same
  // AUTH_ERROR message.
  auto start = oauth_start(setup, "yandex");
  ASSERT_FALSE(start);
  EXPECT_EQ(app_error_to_payload(start.error()),
            (ErrorPayload{"AUTH_ERROR", "Ошибка чтения oauth.json: EOF while parsing an object at byte 54"}));
}

}  // namespace
}  // namespace astel
