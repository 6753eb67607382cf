// OAuth 2.0 sign-in (authorization code with PKCE, RFC 7636) and token refresh for the providers that
// offer it. Client keys come from oauth.json in the data folder; tokens live in the credential store as
// StoredTokens JSON under "astel_oauth_" + e-mail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/tls_settings.h"
#include "core/signin/secret_store.h"
#include "models/error.h"

namespace astel {

// One provider's endpoints and the servers a new OAuth account of it uses. main takes them from the
// provider table (oauth_providers_default); tests point them at local servers.
struct OAuthProvider {
  std::string id;             // also accounts.provider
  std::string authorize_url;
  std::string token_url;
  std::string redirect_url;   // the provider's page that shows the code to the user
  std::string scope;          // empty: no scope pair
  std::string imap_host;      // implicit TLS
  int32_t imap_port = 0;
  std::string smtp_host;      // implicit TLS
  int32_t smtp_port = 0;
};

// The providers of the table that sign in with OAuth ("yandex" and "mailru"), on their own servers.
std::vector<OAuthProvider> oauth_providers_default();

// What the OAuth operations need; one per process, built by main.
struct OAuthSetup {
  std::vector<OAuthProvider> providers;
  std::filesystem::path data_dir;          // holds oauth.json
  net::TlsSettings tls;                    // roots for the token endpoint
  std::function<int64_t()> now;            // UTC Unix seconds; empty: the system clock
  long timeout_secs = 30;                  // whole token request
};

struct ProviderOAuthClient {
  std::string client_id;
  std::string client_secret;
  std::string authorize_url;
  std::string token_url;
  std::string redirect_url;
  std::string scope;
};

struct StoredTokens {
  std::string access;
  std::string refresh;
  int64_t expires_at = 0;
  bool operator==(const StoredTokens&) const = default;
};

// The JSON token answer of the provider.
struct TokenAnswer {
  std::string access_token;
  std::string token_type;
  std::optional<int64_t> expires_in;
  std::optional<std::string> refresh_token;
};

struct PkcePair {
  std::string verifier;   // 43 characters
  std::string challenge;  // base64url(SHA-256(verifier))
};

struct OAuthStart {
  std::string authorize_address;
  std::string verifier;
};

inline constexpr int64_t kTokenRefreshMarginSecs = 60;
inline constexpr int64_t kAssumedTokenLifetimeSecs = 3600;

// The setup's entry for a provider id (exact, case-sensitive); none for an id it does not hold.
const OAuthProvider* oauth_provider(const OAuthSetup& setup, std::string_view id);

// Errors are the user-facing texts ("Неизвестный провайдер", the oauth.json texts).
tl::expected<ProviderOAuthClient, std::string> provider_oauth_client(const OAuthSetup& setup,
                                                                     std::string_view provider);

// application/x-www-form-urlencoded form of one value: alphanumerics and *-._ kept, space as '+'.
std::string form_url_encode(std::string_view value);
std::string base64url_nopad(std::string_view bytes);
PkcePair pkce_from_verifier(std::string verifier);
PkcePair pkce_new();  // verifier from 32 random bytes

// The consent page address: response_type, client_id, state, code_challenge, code_challenge_method,
// redirect_uri and, when the provider has one, scope.
std::string authorize_address(const ProviderOAuthClient& client, std::string_view state,
                              std::string_view challenge);

// The start of a sign-in: address of the consent page and the verifier the interface keeps.
Result<OAuthStart> oauth_start(const OAuthSetup& setup, std::string_view provider);

// One POST to the token endpoint. The error is one of "Server returned error response",
// "Request failed", "Failed to parse server response", "Other error: {detail}".
tl::expected<TokenAnswer, std::string> exchange_code(const OAuthSetup& setup, const ProviderOAuthClient& client,
                                                     std::string_view code, std::string_view verifier);
tl::expected<TokenAnswer, std::string> refresh_tokens(const OAuthSetup& setup, const ProviderOAuthClient& client,
                                                      std::string_view refresh_token);

StoredTokens stored_tokens_from_response(const OAuthSetup& setup, const TokenAnswer& answer,
                                         const std::optional<std::string>& previous_refresh);
std::string stored_tokens_to_json(const StoredTokens& tokens);  // compact, keys in fixed order
tl::expected<StoredTokens, std::string> stored_tokens_from_json(std::string_view text);
Result<void> save_tokens(SecretStore& store, std::string_view credential_name, const StoredTokens& tokens);

// The code exchange of a new OAuth account: tokens ready to save, or "Обмен кода на токен не удался: {e}",
// or "Сервер не вернул refresh-токен".
Result<StoredTokens> tokens_for_code(const OAuthSetup& setup, std::string_view provider, std::string_view code,
                                     std::string_view verifier);

// Why no token came: the stored tokens are missing or unusable or the provider refused the refresh
// (the user must sign in again), the token service could not be reached, or anything else.
enum class TokenFailure { Refused, Unreachable, Other };

// A valid access token of the account, refreshed and saved when now >= expiresAt - 60. The failure
// comes already converted (and logged) as the ErrorPayload of its AppError, its kind in *why when given.
PayloadResult<std::string> get_access_token(const OAuthSetup& setup, SecretStore& store, std::string_view email,
                                            std::string_view provider, TokenFailure* why = nullptr);

int64_t oauth_now(const OAuthSetup& setup);

}  // namespace astel
