/*
 * Turns an account id into a logged-in IMAP session. It loads the account row and checks its port,
 * then signs in either with an OAuth access token over XOAUTH2 or with the stored password. Every
 * failure is sorted into the LeaseFailure out-parameter, so a pool can tell refused credentials
 * from network trouble. account_session_opener moves the sources into a closure that runs this
 * once per call.
 */
#include "core/signin/session_opener.h"

#include "core/signin/credentials.h"
#include "core/signin/oauth.h"
#include "storage/accounts.h"
#include "util/log.h"

namespace astel {
namespace {

spdlog::logger& opener_log() { return log::module("astel_lib::core::imap_pool"); }

// A login answered NO is a refusal of the credentials; the connect and the greeting never give NO.
LeaseFailure login_failure_kind(const imap::ImapClientError& e) {
  // For example, a server answering the login with NO gives CredentialsRefused, and a dropped
  // socket gives ConnectionFailure.
  if (e.is_no()) return LeaseFailure::CredentialsRefused;
  return imap::is_connection_failure(e) ? LeaseFailure::ConnectionFailure : LeaseFailure::Other;
}

}  // namespace

PayloadResult<imap::ImapSessionPtr> open_account_session(const SessionSources& sources, int64_t account_id,
                                                         LeaseFailure& why) {
  // Set first, so every early return that does not overwrite it reports Other: a database error,
  // an unknown account or a bad port.
  why = LeaseFailure::Other;
  auto failed = [](const AppError& e) { return tl::unexpected(app_error_to_payload(e)); };
  auto account = get_account(*sources.db, account_id);
  if (!account) return failed(account.error());
  if (!*account) return failed(AppError::account_not_found());
  const Account& a = **account;

  const std::string host = a.imap_host.value_or("");
  int32_t port_number = a.imap_port.value_or(kDefaultImapPort);
  // Checked before the narrowing cast; 70000, for example, would otherwise wrap to 4464.
  if (port_number <= 0 || port_number > 65535)
    return failed(imap::imap_app_error(imap::ImapClientError::io("invalid port " + std::to_string(port_number))));
  const auto port = static_cast<uint16_t>(port_number);

  if (a.auth_type == "oauth2") {
    TokenFailure token_failure = TokenFailure::Other;
    // token_failure is only filled when get_access_token runs; with no OAuth setup it stays Other.
    auto token = sources.oauth
                     ? get_access_token(*sources.oauth, *sources.secrets, a.email, a.provider, &token_failure)
                     : PayloadResult<std::string>(
                           tl::unexpected(app_error_to_payload(AppError::auth("Неизвестный провайдер"))));
    if (!token) {
      why = token_failure == TokenFailure::Refused       ? LeaseFailure::CredentialsRefused
            : token_failure == TokenFailure::Unreachable ? LeaseFailure::ConnectionFailure
                                                         : LeaseFailure::Other;
      opener_log().warn("OAuth: получение токена для {} не удалось: {}", a.email, token.error().message);
      return tl::unexpected(token.error());
    }
    auto session = imap::connect_xoauth2(sources.tls, host, port, a.email, *token);
    if (!session) {
      why = login_failure_kind(session.error());
      opener_log().warn("OAuth XOAUTH2 IMAP-вход для {} не удался: {}", a.email,
                        imap::imap_error_display(session.error()));
      return failed(imap::imap_app_error(session.error()));
    }
    return std::move(*session);
  }

  auto password = read_secret(*sources.secrets, password_credential_name(a.email));
  if (!password) {
    // A missing or unreadable password is reported the same way as a rejected login.
    why = LeaseFailure::CredentialsRefused;  // no password to sign in with
    return failed(password.error());
  }
  auto session = imap::connect_password(sources.tls, host, port, a.email, *password);
  if (!session) {
    why = login_failure_kind(session.error());
    return failed(imap::imap_app_error(session.error()));
  }
  return std::move(*session);
}

// The sources are moved into the closure, so the closure owns its copy of the settings; the
// pointers inside are still borrowed.
SessionOpener account_session_opener(SessionSources sources) {
  return [sources = std::move(sources)](int64_t account_id, LeaseFailure& why) {
    return open_account_session(sources, account_id, why);
  };
}

}  // namespace astel
