// Token requests against a scripted HTTPS token endpoint (tests/peers/token_server.py) on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/oauth.h"
#include "peers/test_ca.h"
#include "support/memory_secret_store.h"
#include "util/base64.h"

namespace astel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the OAuth token code against a Python HTTPS token endpoint forked per test. The fixture
// writes client credentials and scripted answers into a per-test directory, starts the script and
// waits for it to write its port. It then points the one provider's authorize, token and
// verification URLs at it. The script logs every request it receives as one JSON line, which tests
// read back to check the path, form body and Basic authorization. setup.now returns the fixture's
// now field, so expiry thresholds are tested to the second.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TokenServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new test::TestCa();
    cert = ca->issue({"localhost", "127.0.0.1"});
    // The process id in the directory name keeps parallel runs apart.
    certs = fs::temp_directory_path() / ("astel-token-" + std::to_string(getpid()));
    fs::create_directories(certs);
  }
  static void TearDownTestSuite() {
    fs::remove_all(certs);
    delete ca;
  }

  void SetUp() override {
    // Each test gets a subdirectory named after itself, so answers, logs and port files never mix.
    dir = certs / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    // The client id has a space and the secret has ':' and '/', so the Basic header check below
    // shows they are form-encoded: "my+id" and "s%3Ae%2Fc".
    std::ofstream(dir / "oauth.json") << R"({"yandex":{"clientId":"my id","clientSecret":"s:e/c"}})";
    setup.data_dir = dir;
    setup.tls = net::tls_settings_from_pem(ca->ca_pem());
    // The lambda reads now through this, so later changes to now take effect.
    setup.now = [this] { return now; };
    setup.timeout_secs = 10;
  }
  void TearDown() override {
    // The forked script is ended and reaped, so no process outlives the test.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts the server with its scripted answers and points "yandex" at it.
  void serve(const json& answers) {
    std::ofstream(dir / "answers.json") << answers.dump();
    pid = fork();
    // In the child, execl replaces the process with the script. If execl returns, _exit(127) ends
    // the child without running the parent's test code or exit handlers.
    if (pid == 0) {
      std::string script = ASTEL_SOURCE_DIR "/tests/peers/token_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), cert.cert_path.c_str(), cert.key_path.c_str(),
            (dir / "answers.json").c_str(), (dir / "requests.log").c_str(), (dir / "port").c_str(), nullptr);
      _exit(127);
    }
    // This polls up to 200 times 25 ms, five seconds at most, for the script to write its port
    // file.
    for (int i = 0; i < 200 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(dir / "port"));
    point_at("https://localhost:" + slurp(dir / "port"));
  }
  void point_at(const std::string& base) {
    // Each entry holds the name, then the authorize, token and verification_code URLs, and an
    // empty last field.
    setup.providers = {{"yandex", base + "/authorize", base + "/token", base + "/verification_code", ""}};
  }
  std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream lines(slurp(dir / "requests.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

  static inline test::TestCa* ca = nullptr;
  static inline test::ServerCert cert;
  static inline fs::path certs;
  fs::path dir;
  pid_t pid = -1;
  int64_t now = 1'700'000'000;
  OAuthSetup setup;
  test::MemorySecretStore store;
};

// The secret-store key that get_access_token reads for the account the tests pass.
const char* kName = "astel_oauth_u@ya.ru";

TEST_F(TokenServer, RefreshAnswers) {
  struct Case {
    const char* label;
    json answer;
    std::string error;      // empty: success
    StoredTokens expected;  // saved tokens (the old ones when the refresh failed)
  };
  // The old token expires 60 seconds from now, which RefreshBoundary shows is close enough to
  // refresh, so every case makes one request.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case restarts the script. The old port file goes so the wait cannot see a stale one,
    // and the old log goes so exactly one request is counted.
    TearDown();
    // pid is reset so the next TearDown does not signal an already reaped process.
    pid = -1;
    fs::remove(dir / "port");
    fs::remove(dir / "requests.log");
    serve(json::array({c.answer}));
    ASSERT_TRUE(save_tokens(store, kName, old));
    auto token = get_access_token(setup, store, "u@ya.ru", "yandex");
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().message;
      EXPECT_EQ(*token, c.expected.access);
    } else {
      ASSERT_FALSE(token);
      // The failure becomes an AUTH_ERROR payload whose message prefixes the library's error text.
      EXPECT_EQ(token.error(), (ErrorPayload{"AUTH_ERROR", "Обновление токена не удалось: " + c.error}));
    }
    EXPECT_EQ(stored_tokens_from_json(store.get(kName).value()).value(), c.expected);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/token");
    EXPECT_EQ(reqs[0]["body"], "grant_type=refresh_token&refresh_token=R0");
    // Basic credentials are the form-encoded id and secret joined by ':', then base64-encoded.
    EXPECT_EQ(reqs[0]["headers"]["authorization"], "Basic " + base64_encode("my+id:s%3Ae%2Fc"));
  }
}

TEST_F(TokenServer, RefreshBoundary) {
  serve(json::array({{{"status", 200}, {"body", R"({"access_token":"new","token_type":"bearer"})"}}}));
  // With 61 seconds left the stored token is returned without a request; with 60 seconds left it
  // is refreshed, so 60 is the inclusive threshold.
  ASSERT_TRUE(save_tokens(store, kName, {"old", "R", now + 61}));
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").value(), "old");
  EXPECT_TRUE(requests().empty());
  ASSERT_TRUE(save_tokens(store, kName, {"old", "R", now + 60}));
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").value(), "new");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(TokenServer, CodeExchange) {
  // Two answers are served in order; the second lacks refresh_token for the follow-up exchange.
  serve(json::array({{{"status", 200}, {"body", R"({"access_token":"A","token_type":"bearer","expires_in":60,"refresh_token":"R"})"}},
                     {{"status", 200}, {"body", R"({"access_token":"A","token_type":"bearer"})"}}}));
  auto tokens = tokens_for_code(setup, "yandex", "12 34", "verifier-1");
  ASSERT_TRUE(tokens) << tokens.error().detail;
  EXPECT_EQ(*tokens, (StoredTokens{"A", "R", now + 60}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The code's space becomes '+', and redirect_uri is the verification_code URL percent-encoded,
  // including the port read from the file.
  EXPECT_EQ(reqs[0]["body"], "grant_type=authorization_code&code=12+34&code_verifier=verifier-1&redirect_uri=https%3A%2F%2Flocalhost%3A" +
                                 slurp(dir / "port") + "%2Fverification_code");

  auto no_refresh = tokens_for_code(setup, "yandex", "c", "v");
  ASSERT_FALSE(no_refresh);
  // The second answer has no refresh token, and a code exchange requires one.
  EXPECT_EQ(no_refresh.error().detail, "Сервер не вернул refresh-токен");
}

TEST_F(TokenServer, TransportFailures) {
  // Expiry 0 is long past, so every call below tries a refresh.
  ASSERT_TRUE(save_tokens(store, kName, {"old", "R", 0}));
  const std::string failed = "Обновление токена не удалось: Request failed";
  // A closed port.
  point_at("https://127.0.0.1:1");
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").error().message, failed);
  // A server whose certificate is not among the roots.
  serve(json::array({{{"status", 200}, {"body", R"({"access_token":"A","token_type":"bearer"})"}}}));
  // The shipped roots lack the test CA, so the handshake fails and the script logs nothing.
  setup.tls = net::tls_settings_shipped();
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").error().message, failed);
  // Plain HTTP is never spoken.
  point_at("http://localhost:" + slurp(dir / "port"));
  EXPECT_EQ(get_access_token(setup, store, "u@ya.ru", "yandex").error().message, failed);
  // Neither the certificate failure nor the plain-HTTP attempt reached the script.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace astel
