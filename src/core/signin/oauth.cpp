/*
 * Runs the PKCE authorization-code sign-in and the token refresh. oauth_start builds the consent
 * address and a verifier, tokens_for_code trades the returned code for tokens, and
 * get_access_token serves the saved access token until it is within the refresh margin of expiry,
 * then refreshes and saves it again. Client keys are read from oauth.json on each call that needs
 * a ProviderOAuthClient, endpoints come from the OAuthSetup, and tokens pass through the
 * credential store as compact JSON. Token-endpoint failures are reduced to a few fixed texts, and
 * get_access_token relies on two of them matching exactly.
 */
#include "core/signin/oauth.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <utf8.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/net/https_client.h"
#include "core/signin/credentials.h"
#include "core/signin/providers.h"
#include "util/base64.h"
#include "util/json_reader.h"
#include "util/time.h"

namespace astel {
namespace {


// Cap on the token endpoint's answer body, 1 << 20 = 1048576 bytes, passed to the HTTPS client
// with every token request.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// n random bytes from OpenSSL. The size is cast to int for RAND_bytes, and callers here ask for 16
// or 32.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // OpenSSL's generator only fails when it cannot be seeded; a PKCE value must never be predictable.
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

using ClientKeys = std::pair<std::string, std::string>;  // client id, client secret

// One provider's entry of oauth.json: null (no keys) or {"clientId", "clientSecret"}.
std::optional<ClientKeys> read_provider_keys(json::Reader& r) {
  // In valid JSON a leading 'n' can only start null, so the entry is skipped as a value and the
  // provider counts as having no keys.
  if (r.next("EOF while parsing a value") == 'n') {
    r.skip_value(1);
    return std::nullopt;
  }
  static constexpr std::array<json::Field, 2> kFields = {{{"clientId", true}, {"clientSecret", true}}};
  ClientKeys keys;
  json::read_fields(r, "struct ProviderKeys", 1, kFields, [&](size_t i) {
    (i == 0 ? keys.first : keys.second) = r.read_string();
  });
  return keys;
}

// oauth.json: both entries are read, so a broken one is reported whichever provider is asked for.
struct OAuthConfig {
  std::optional<ClientKeys> yandex, mailru;
};

OAuthConfig read_oauth_config(json::Reader& r) {
  static constexpr std::array<json::Field, 2> kFields = {{{"yandex"}, {"mailru"}}};
  OAuthConfig config;
  json::read_fields(r, "struct OAuthConfig", 0, kFields, [&](size_t i) {
    (i == 0 ? config.yandex : config.mailru) = read_provider_keys(r);
  });
  return config;
}

// One form POST to the token endpoint, with HTTP Basic client authentication (RFC 6749 2.3.1).
tl::expected<net::HttpsResponse, std::string> post_form(const OAuthSetup& setup, const ProviderOAuthClient& client,
                                                        const std::string& body) {
  net::HttpsRequest request;
  request.url = client.token_url;
  // Id and secret are each form-encoded before being joined with ':' and base64-encoded, so a ':'
  // inside the id becomes %3A and cannot be mistaken for the separator.
  std::string basic = base64_encode(form_url_encode(client.client_id) + ":" + form_url_encode(client.client_secret));
  request.headers = {"Authorization: Basic " + basic, "Content-Type: application/x-www-form-urlencoded",
                     "Accept: application/json"};
  request.post = body;
  request.timeout_secs = setup.timeout_secs;
  request.max_body_bytes = kMaxAnswerBytes;
  return net::https_request(request, setup.tls);
}

// Accepts only a JSON object with string access_token and token_type. expires_in and refresh_token
// are optional, and an explicit null counts as absent. Any other type for them rejects the whole
// answer.
std::optional<TokenAnswer> parse_token_answer(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  TokenAnswer a;
  auto access = j.find("access_token");
  auto type = j.find("token_type");
  if (access == j.end() || !access->is_string() || type == j.end() || !type->is_string()) return std::nullopt;
  a.access_token = access->get<std::string>();
  a.token_type = type->get<std::string>();
  if (auto e = j.find("expires_in"); e != j.end() && !e->is_null()) {
    if (e->is_number_unsigned()) {
      uint64_t v = e->get<uint64_t>();
      // Values past the int64 range saturate instead of wrapping: 18446744073709551615 becomes
      // 9223372036854775807.
      a.expires_in = v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : int64_t(v);
    } else {
      return std::nullopt;  // negative, fractional or not a number
    }
  }
  if (auto r = j.find("refresh_token"); r != j.end() && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    a.refresh_token = r->get<std::string>();
  }
  return a;
}

// Two of the token endpoint's failure texts: it could not be reached; it answered with an error
// (a refused code or refresh token).
constexpr std::string_view kTokenRequestFailed = "Request failed";
// get_access_token compares error strings with these two constants to pick the TokenFailure kind,
// so their exact texts matter there.
constexpr std::string_view kTokenErrorResponse = "Server returned error response";

// Sends the form and sorts the answer into the four failure texts.
tl::expected<TokenAnswer, std::string> token_request(const OAuthSetup& setup, const ProviderOAuthClient& client,
                                                     const std::string& form) {
  auto http = post_form(setup, client, form);
  if (!http) return tl::unexpected(std::string(kTokenRequestFailed));
  // A non-2xx status is sorted by its body. An empty body is reported as such. A JSON object with
  // a string "error" member is a refusal. Anything else is reported like an unparseable success
  // body.
  if (http->status < 200 || http->status > 299) {
    if (http->body.empty()) return tl::unexpected(std::string("Other error: Server returned empty error response"));
    nlohmann::json j = nlohmann::json::parse(http->body, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string())
      return tl::unexpected(std::string(kTokenErrorResponse));
    return tl::unexpected(std::string("Failed to parse server response"));
  }
  auto answer = parse_token_answer(http->body);
  if (!answer) return tl::unexpected(std::string("Failed to parse server response"));
  return std::move(*answer);
}

// Only positive overflow is clamped. Callers here add a non-negative lifetime, since
// parse_token_answer refuses a negative expires_in and the fallback is 3600.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

}  // namespace

// One OAuthProvider for each table entry that has OAuth facts, copied field by field in table
// order.
std::vector<OAuthProvider> oauth_providers_default() {
  std::vector<OAuthProvider> out;
  for (const auto& p : known_providers()) {
    if (!p.oauth) continue;
    const OAuthFacts& f = *p.oauth;
    out.push_back({std::string(p.id), std::string(f.authorize_url), std::string(f.token_url),
                   std::string(f.redirect_url), std::string(f.scope), std::string(f.imap_host), f.imap_port,
                   std::string(f.smtp_host), f.smtp_port});
  }
  return out;
}

const OAuthProvider* oauth_provider(const OAuthSetup& setup, std::string_view id) {
  for (const auto& p : setup.providers)
    if (p.id == id) return &p;
  return nullptr;
}

int64_t oauth_now(const OAuthSetup& setup) {
  return setup.now ? setup.now() : unix_now();
}

tl::expected<ProviderOAuthClient, std::string> provider_oauth_client(const OAuthSetup& setup,
                                                                     std::string_view provider) {
  const OAuthProvider* endpoints = oauth_provider(setup, provider);
  const ProviderFacts* facts = provider_facts(provider);
  // The provider must be in both the setup and the built-in table with OAuth facts. Tests can swap
  // endpoints but cannot add a provider the table lacks.
  if (!endpoints || facts == nullptr || !facts->oauth) return tl::unexpected(std::string("Неизвестный провайдер"));

  std::error_code ec;
  // An absolute path makes the error text point at a definite file. When it cannot be formed, the
  // joined path is used both for reading and in the message.
  std::filesystem::path path = std::filesystem::absolute(setup.data_dir / "oauth.json", ec);
  if (ec) path = setup.data_dir / "oauth.json";
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    text = buf.str();
    // A missing file, an unreadable one and one that is not valid UTF-8 all produce the same
    // not-found text.
    if (!in || in.bad() || !utf8::is_valid(text.begin(), text.end())) {
      return tl::unexpected(fmt::format(
          "Не найден файл настроек OAuth: {}. Создайте его с client_id/client_secret (см. README, раздел OAuth).",
          path.string()));
    }
  }

  // The file holds the client secret: a reader error says where it broke, never what it read.
  auto config = json::read_document<OAuthConfig>(text, json::Quote::KindsOnly, read_oauth_config);
  if (!config) return tl::unexpected("Ошибка чтения oauth.json: " + json::at_byte(config.error()));
  // The id "yandex" selects the first entry. Any other id that passed the checks above gets the
  // second.
  const auto& keys = provider == "yandex" ? config->yandex : config->mailru;
  if (!keys) return tl::unexpected(fmt::format("В oauth.json нет ключей для провайдера «{}»", provider));

  return ProviderOAuthClient{keys->first,           keys->second,           endpoints->authorize_url,
                             endpoints->token_url,  endpoints->redirect_url, endpoints->scope};
}

// Bytes outside the kept set become %XX in uppercase hex, one escape per UTF-8 byte: "a b:c" gives
// "a+b%3Ac" and "é" gives "%C3%A9".
std::string form_url_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Standard base64 with the padding removed and '+' and '/' swapped for '-' and '_'. 32 bytes give
// 44 characters with one '=', so 43 remain; 16 bytes give 22.
std::string base64url_nopad(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// The challenge is always 43 characters, because the SHA-256 digest is 32 bytes.
PkcePair pkce_from_verifier(std::string verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string challenge = base64url_nopad(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  return {std::move(verifier), std::move(challenge)};
}

PkcePair pkce_new() { return pkce_from_verifier(base64url_nopad(random_bytes(32))); }

std::string authorize_address(const ProviderOAuthClient& client, std::string_view state, std::string_view challenge) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"response_type", "code"},   {"client_id", client.client_id},
      {"state", state},            {"code_challenge", challenge},
      {"code_challenge_method", "S256"}, {"redirect_uri", client.redirect_url},
  };
  if (!client.scope.empty()) pairs.emplace_back("scope", client.scope);
  std::string url = client.authorize_url;
  // When the authorize address already carries a query, '&' goes before the first pair so the
  // existing parameters stay intact.
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : pairs) {
    url += sep;
    url += form_url_encode(k);
    url += '=';
    url += form_url_encode(v);
    sep = '&';
  }
  return url;
}

// random_bytes throws when OpenSSL cannot produce bytes, and the catch turns that into an
// authentication error instead of letting it escape. The verifier goes back to the caller, which
// must pass it to tokens_for_code along with the code.
Result<OAuthStart> oauth_start(const OAuthSetup& setup, std::string_view provider) {
  auto client = provider_oauth_client(setup, provider);
  if (!client) return fail(AppError::auth(client.error()));
  try {
    PkcePair pkce = pkce_new();
    std::string state = base64url_nopad(random_bytes(16));
    return OAuthStart{authorize_address(*client, state, pkce.challenge), pkce.verifier};
  } catch (const std::exception& e) {
    return fail(AppError::auth(e.what()));
  }
}

tl::expected<TokenAnswer, std::string> exchange_code(const OAuthSetup& setup, const ProviderOAuthClient& client,
                                                     std::string_view code, std::string_view verifier) {
  // The redirect_uri sent here is the one placed in the consent address, and the verifier is the
  // one whose challenge was sent there.
  std::string form = "grant_type=authorization_code&code=" + form_url_encode(code) +
                     "&code_verifier=" + form_url_encode(verifier) +
                     "&redirect_uri=" + form_url_encode(client.redirect_url);
  return token_request(setup, client, form);
}

tl::expected<TokenAnswer, std::string> refresh_tokens(const OAuthSetup& setup, const ProviderOAuthClient& client,
                                                      std::string_view refresh_token) {
  std::string form = "grant_type=refresh_token&refresh_token=" + form_url_encode(refresh_token);
  return token_request(setup, client, form);
}

StoredTokens stored_tokens_from_response(const OAuthSetup& setup, const TokenAnswer& answer,
                                         const std::optional<std::string>& previous_refresh) {
  StoredTokens t;
  t.access = answer.access_token;
  // A refresh answer may omit the refresh token, in which case the previous one is kept. With
  // neither present, the field is empty.
  t.refresh = answer.refresh_token ? *answer.refresh_token : previous_refresh.value_or("");
  // Expiry is now plus the stated lifetime, or 3600 seconds when none is given: at now = 1000 with
  // no expires_in, expires_at is 4600.
  t.expires_at = saturating_add(oauth_now(setup), answer.expires_in.value_or(kAssumedTokenLifetimeSecs));
  return t;
}

std::string stored_tokens_to_json(const StoredTokens& tokens) {
  nlohmann::ordered_json j;
  j["access"] = tokens.access;
  j["refresh"] = tokens.refresh;
  j["expiresAt"] = tokens.expires_at;
  // Compact dump with non-ASCII kept as is. The replace handler substitutes invalid UTF-8 instead
  // of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<StoredTokens, std::string> stored_tokens_from_json(std::string_view text) {
  static constexpr std::array<json::Field, 3> kFields = {{{"access", true}, {"refresh", true}, {"expiresAt", true}}};
  // The text is the tokens themselves: a reader error says where it broke, never what it read.
  auto tokens = json::read_document<StoredTokens>(text, json::Quote::KindsOnly, [](json::Reader& r) {
    StoredTokens t;
    json::read_fields(r, "struct StoredTokens", 0, kFields, [&](size_t i) {
      if (i == 0) t.access = r.read_string();
      else if (i == 1) t.refresh = r.read_string();
      else t.expires_at = r.read_i64();
    });
    return t;
  });
  if (!tokens) return tl::unexpected(json::at_byte(tokens.error()));
  return std::move(*tokens);
}

Result<void> save_tokens(SecretStore& store, std::string_view credential_name, const StoredTokens& tokens) {
  std::string text;
  // Any JSON exception during serialisation becomes an authentication error instead of escaping to
  // the caller.
  try {
    text = stored_tokens_to_json(tokens);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::auth(e.what()));
  }
  return write_secret(store, credential_name, text);
}

Result<StoredTokens> tokens_for_code(const OAuthSetup& setup, std::string_view provider, std::string_view code,
                                     std::string_view verifier) {
  auto client = provider_oauth_client(setup, provider);
  if (!client) return fail(AppError::auth(client.error()));
  auto answer = exchange_code(setup, *client, code, verifier);
  if (!answer) return fail(AppError::auth("Обмен кода на токен не удался: " + answer.error()));
  // An answer without a refresh token is refused, because get_access_token would have nothing to
  // refresh with once the access token runs out.
  if (!answer->refresh_token) return fail(AppError::auth("Сервер не вернул refresh-токен"));
  return stored_tokens_from_response(setup, *answer, std::nullopt);
}

PayloadResult<std::string> get_access_token(const OAuthSetup& setup, SecretStore& store, std::string_view email,
                                            std::string_view provider, TokenFailure* why) {
  // Records the failure kind when the caller asked for it, and converts the AppError to its
  // payload.
  auto failed = [why](AppError e, TokenFailure kind) {
    if (why) *why = kind;
    return tl::unexpected(app_error_to_payload(e));
  };
  const std::string name = oauth_credential_name(email);
  auto text = read_secret(store, name);
  // A missing or unreadable entry counts as Refused, as does corrupt stored JSON below, so the
  // user has to sign in again.
  if (!text) return failed(text.error(), TokenFailure::Refused);
  auto tokens = stored_tokens_from_json(*text);
  if (!tokens) return failed(AppError::auth("Повреждённые токены: " + tokens.error()), TokenFailure::Refused);
  // The stored token is used until 60 seconds before expiry: with expires_at = 4600, now = 4539
  // returns it and now = 4540 refreshes.
  if (oauth_now(setup) < tokens->expires_at - kTokenRefreshMarginSecs) return tokens->access;

  auto client = provider_oauth_client(setup, provider);
  if (!client) return failed(AppError::auth(client.error()), TokenFailure::Other);
  auto answer = refresh_tokens(setup, *client, tokens->refresh);
  if (!answer) {
    // Only the two exact texts are mapped. Parse failures and "Other error" texts become Other.
    const TokenFailure kind = answer.error() == kTokenRequestFailed      ? TokenFailure::Unreachable
                              : answer.error() == kTokenErrorResponse ? TokenFailure::Refused
                                                                       : TokenFailure::Other;
    return failed(AppError::auth("Обновление токена не удалось: " + answer.error()), kind);
  }
  // Passing the old refresh token keeps it when the provider does not send a new one.
  StoredTokens fresh = stored_tokens_from_response(setup, *answer, tokens->refresh);
  // When saving fails, the fresh token is discarded and the call fails as Other.
  if (auto saved = save_tokens(store, name, fresh); !saved) return failed(saved.error(), TokenFailure::Other);
  return fresh.access;
}

}  // namespace astel
