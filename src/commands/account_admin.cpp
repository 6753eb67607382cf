/*
 * A thin command layer over account storage. Listing and the Sent-copy switch pass storage results
 * straight through. Update and remove turn each AppError into an ErrorPayload, and answer a
 * separate NOT_FOUND payload when get_account finds no row.
 */
#include "commands/account_admin.h"

#include "core/accounts/account_removal.h"

namespace astel {
namespace {

ErrorPayload account_not_found() { return error_payload_new("NOT_FOUND", "Аккаунт не найден"); }

}  // namespace

Result<std::vector<Account>> accounts_list(Database& db) { return list_accounts(db); }

PayloadResult<Account> accounts_update(Database& db, int64_t id, const AccountSettings& settings) {
  if (auto r = update_account_settings(db, id, settings); !r) return tl::unexpected(app_error_to_payload(r.error()));
  // The answer is the row as read back after the write, not the settings that were passed in.
  auto account = get_account(db, id);
  if (!account) return tl::unexpected(app_error_to_payload(account.error()));
  if (!*account) return tl::unexpected(account_not_found());
  return std::move(**account);
}

Result<void> accounts_set_sent_copy(Database& db, int64_t id, bool smtp_saves_sent) {
  return set_smtp_saves_sent(db, id, smtp_saves_sent);
}

PayloadResult<void> accounts_remove(Database& db, SecretStore& secrets, PoolRegistry* pools, int64_t id) {
  // The lookup comes first, so remove_account receives the full stored row and an unknown id
  // reaches no removal step.
  auto account = get_account(db, id);
  if (!account) return tl::unexpected(app_error_to_payload(account.error()));
  if (!*account) return tl::unexpected(account_not_found());
  if (auto r = remove_account(db, secrets, pools, **account); !r) return tl::unexpected(app_error_to_payload(r.error()));
  return {};
}

Result<ConnectionTestResult> accounts_test_connection(const net::TlsSettings& tls,
                                                      const AddPasswordAccountParams& params,
                                                      const ConnectionTestLimits& limits) {
  ConnectionTestSettings settings;
  settings.email = params.email;
  settings.imap_host = params.imap_host;
  // The cast keeps the low 16 bits, so an int of 66529 becomes port 993; the SMTP port is cast the
  // same way.
  settings.imap_port = static_cast<uint16_t>(params.imap_port);
  settings.smtp_host = params.smtp_host;
  settings.smtp_port = static_cast<uint16_t>(params.smtp_port);
  settings.password = params.password;
  return test_connection(settings, tls, limits);
}

}  // namespace astel
