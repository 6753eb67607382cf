// Token requests against a scripted HTTPS token endpoint on loopback.
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/signin/oauth.h"
#include "peers/peer_util.h"
#include "peers/token_server.h"
#include "support/memory_secret_store.h"
#include "util/base64.h"

namespace astel {
namespace {

using nlohmann::json;

// Each test gets oauth.json in a temporary data directory with a client id and secret for
// "yandex". The clock reads the `now` member, so expiry times are exact. Requests time out after
// 10 s.
class TokenRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir.file("oauth.json"), R"({"yandex":{"clientId":"my id","clientSecret":"s:e/c"}})");
    setup.data_dir = dir.path;
    setup.now = [this] { return now; };
    setup.timeout_secs = 10;
  }

  // Starts a server with its scripted answers and points "yandex" at it.
  test::TokenServer& serve(const json& answers) {
    // emplace replaces any earlier server, so each loop case starts with fresh answers and an
    // empty request log.
    server.emplace(answers);
    setup.tls = server->tls_settings();
    point_at(server->base_url());
    return *server;
  }
  void point_at(const std::string& base) {
    setup.providers = {{"yandex", base + "/authorize", base + "/token", base + "/verification_code", ""}};
  }

  test::TempDir dir{"astel-token"};
  std::optional<test::TokenServer> server;
  int64_t now = 1'700'000'000;
  OAuthSetup setup;
  test::MemorySecretStore store;
};

const char* kName = "astel_oauth_u@ya.ru";

TEST_F(TokenRequests, RefreshAnswers) {
  struct Case {
    const char* label;
    json answer;
    std::string error;      // empty: success
    StoredTokens expected;  // saved tokens (the old ones when the refresh failed)
  };
  // Expiry at now + 60 is already due for refresh, as RefreshBoundary shows, so every case sends
  // exactly one request.
  const StoredTokens old{"old", "R0", now + 60};
  const Case cases[] = {
      {"full answer",
       {{"status", 200}, {"body", R"({"access_token":"A1","token_type":"bearer","expires_in":7200,"refresh_token":"R1"})"}},
       "", {"A1", "R1", now + 7200}},
      {"no refresh_token, no expires_in",
       {{"status", 200}, {"body", R"({"access_token":"A2","token_type":"bearer"})"}}, "", {"A2", "R0", now + 3600}},
      {"oauth error object",
       {{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"expired"})"}},
       "Server returned error response", old},
      {"not json", {{"status", 200}, {"body", "<html>hi</html>"}, {"contentType", "text/html"}},
       "Failed to parse server response", old},
      {"error without object", {{"status", 502}, {"body", "Bad gateway"}}, "Failed to parse server response", old},
      {"empty error", {{"status", 500}, {"body", ""}}, "Other error: Server returned empty error response", old},
  };
  // The tokens are reset before each case, because a successful case overwrites them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serve(json::array({c.answer}));
    ASSERT_TRUE(save_tokens(store, kName, old));
    auto token = get_access_token(setup, store, "u@ya.ru", "yandex");
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().message;
      EXPECT_EQ(*token, c.expected.access);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error(), (ErrorPayload{"AUTH_ERROR", "Обновление токена не удалось: " + c.error}));
    }
    // A failed refresh leaves the stored tokens unchanged. A missing refresh_token keeps R0, and a
    // missing expires_in gives now + 3600.
    EXPECT_EQ(stored_tokens_from_json(store.get(kName).value()).value(), c.expected);
    auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/token");
    EXPECT_EQ(reqs[0]["body"], "grant_type=refresh_token&refresh_token=R0");
    // The id and secret are form-encoded before joining and base64: the space becomes "+", ":"
    // becomes %3A and "/" becomes %2F.
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Basic " + base64_encode("my+id:s%3Ae%2Fc"));
  }
}

// Expiry at now + 61 uses the cached token without a request, while now + 60 refreshes. A token is
// therefore refreshed once it has 60 s or less left.
TEST_F(TokenRequests, RefreshBoundary) {
  serve(json::array({{{"status", 200}, {"body", R"({"access_token":"new","token_type":"bearer"})"}}}));
  ASSERT_TRUE(save_tokens(store, kName, {"old", "R", now + 61}));
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").value(), "old");
  EXPECT_TRUE(server->requests().empty());
  ASSERT_TRUE(save_tokens(store, kName, {"old", "R", now + 60}));
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").value(), "new");
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(TokenRequests, CodeExchange) {
  serve(json::array({{{"status", 200}, {"body", R"({"access_token":"A","token_type":"bearer","expires_in":60,"refresh_token":"R"})"}},
                     {{"status", 200}, {"body", R"({"access_token":"A","token_type":"bearer"})"}}}));
  auto tokens = tokens_for_code(setup, "yandex", "12 34", "verifier-1");
  ASSERT_TRUE(tokens) << tokens.error().detail;
  EXPECT_EQ(*tokens, (StoredTokens{"A", "R", now + 60}));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The code's space becomes "+", and the redirect URI is the provider's verification_code URL,
  // percent-encoded.
  EXPECT_EQ(reqs[0]["body"], "grant_type=authorization_code&code=12+34&code_verifier=verifier-1&redirect_uri=https%3A%2F%2Flocalhost%3A" +
                                 std::to_string(server->port()) + "%2Fverification_code");

  // The second scripted answer has no refresh_token, so that exchange fails.
  auto no_refresh = tokens_for_code(setup, "yandex", "c", "v");
  ASSERT_FALSE(no_refresh);
  EXPECT_EQ(no_refresh.error().detail, "Сервер не вернул refresh-токен");
}

TEST_F(TokenRequests, TransportFailures) {
  // Expiry 0 makes every call below try to refresh.
  ASSERT_TRUE(save_tokens(store, kName, {"old", "R", 0}));
  const std::string failed = "Обновление токена не удалось: Request failed";
  // A closed port.
  point_at("https://127.0.0.1:1");
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").error().message, failed);
  // A server whose certificate is not among the roots.
  serve(json::array({{{"status", 200}, {"body", R"({"access_token":"A","token_type":"bearer"})"}}}));
  // The shipped roots do not include the test CA, so the handshake fails.
  setup.tls = net::tls_settings_shipped();
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").error().message, failed);
  // Plain HTTP is never spoken.
  point_at("http://localhost:" + std::to_string(server->port()));
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").error().message, failed);
  // None of the three attempts reached the server's handler.
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace astel
