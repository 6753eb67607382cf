// Opens an authenticated IMAP session of a stored account, the way the session pools are given
// by the start-up wiring: the account's host and port (993 when it has none), then LOGIN with the
// password from the credential store, or AUTHENTICATE XOAUTH2 with an OAuth access token.
// Blocks for the connect and the login (each bounded by the IMAP client's time-outs).
#pragma once

#include <cstdint>

#include "core/imap/imap_pool.h"
#include "core/net/tls_settings.h"

namespace astel {

class Database;
class SecretStore;
struct OAuthSetup;

inline constexpr uint16_t kDefaultImapPort = 993;

// Borrowed: each pointer must outlive every pool made with it. No oauth: an OAuth account fails
// with AUTH_ERROR "Неизвестный провайдер".
struct SessionSources {
  Database* db = nullptr;
  SecretStore* secrets = nullptr;
  const OAuthSetup* oauth = nullptr;
  net::TlsSettings tls;
};

// Failures come converted (and logged) as the ErrorPayload of their AppError: NOT_FOUND
// "Аккаунт не найден", the credential store's AUTH_ERROR, IMAP_ERROR for the connect or login;
// their kind in `why`.
PayloadResult<imap::ImapSessionPtr> open_account_session(const SessionSources& sources, int64_t account_id,
                                                         LeaseFailure& why);

// open_account_session bound to `sources`, for a PoolRegistry.
SessionOpener account_session_opener(SessionSources sources);

}  // namespace astel
