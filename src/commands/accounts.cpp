/*
 * Adds mail accounts from the UI. The password path refuses an e-mail that is already stored
 * before it writes any secret. The OAuth path exchanges the code and saves the tokens first, and
 * for a known e-mail it keeps the row. Both paths insert the row, store the credential name on it,
 * read it back, seed the default folders and start the account's IDLE watcher.
 */
#include "commands/accounts.h"

#include <fmt/format.h>

#include "core/signin/credentials.h"
#include "core/signin/oauth.h"
#include "core/signin/providers.h"
#include "core/sync/idle.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "util/json_args.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/try.h"

namespace astel {
namespace {

auto& logger() { return log::module("astel_lib::commands::accounts"); }

// Seeds the default folders; a folder that cannot be written is skipped.
void seed_default_folders(Database& db, int64_t account_id, bool log_failures) {
  // A folder that fails does not stop the loop or fail the add, so the account keeps whatever
  // folders were written.
  for (const auto& [name, role] : kDefaultFolders) {
    auto r = upsert_folder(db, account_id, name, std::string(role));
    if (!r && log_failures) logger().warn("Не удалось создать папку {}: {}", name, app_error_display(r.error()));
  }
}

// Insert, credential name, read-back: the steps after the secret is stored.
Result<Account> insert_and_read_back(Database& db, const Account& row, const std::string& credential_name) {
  const int64_t id = ASTEL_TRY(insert_account(db, row));
  ASTEL_TRY(set_keyring_ref(db, id, credential_name));
  auto stored = ASTEL_TRY(get_account(db, id));
  // An insert that succeeds but whose row cannot be read back is reported as account-not-found.
  if (!stored) return fail(AppError::account_not_found());
  return std::move(*stored);
}

}  // namespace

tl::expected<AddPasswordAccountParams, std::string> add_password_params_from_json(const nlohmann::json& v) {
  using namespace json_args;
  // The field reads are not checked one by one; only finish decides whether p is returned.
  auto o = ASTEL_TRY(ObjectReader::open(v, "struct AddPasswordAccountParams"));
  AddPasswordAccountParams p;
  o.required("email", p.email, read_text);
  o.optional("displayName", p.display_name, read_opt_text);
  o.required("provider", p.provider, read_text);
  o.required("imapHost", p.imap_host, read_text);
  o.required("imapPort", p.imap_port, read_i32);
  o.required("smtpHost", p.smtp_host, read_text);
  o.required("smtpPort", p.smtp_port, read_i32);
  o.required("password", p.password, read_text);
  ASTEL_TRY(o.finish());
  return p;
}

Result<Account> accounts_add_password(Database& db, SecretStore& secrets, const AddPasswordAccountParams& params) {
  const int64_t now = unix_now();
  // Writing the secret first would overwrite the working password of an account that already
  // holds this e-mail, and the insert would then fail anyway.
  if (ASTEL_TRY(account_by_email(db, params.email))) {
    return fail(AppError::database(fmt::format("аккаунт {} уже существует", params.email)));
  }

  // The secret is stored under a name derived from the e-mail, and insert_and_read_back records
  // that same name on the row.
  const std::string credential = password_credential_name(params.email);
  ASTEL_TRY(write_secret(secrets, credential, params.password));

  Account row;
  row.email = params.email;
  row.display_name = params.display_name;
  row.provider = params.provider;
  row.imap_host = params.imap_host;
  row.imap_port = params.imap_port;
  row.smtp_host = params.smtp_host;
  row.smtp_port = params.smtp_port;
  row.auth_type = "password";
  row.created_at = now;
  // Whether SMTP saves a Sent copy is chosen from the provider, not from the arguments.
  row.smtp_saves_sent = provider_saves_sent(params.provider);
  auto account = insert_and_read_back(db, row, credential);
  if (!account) return account;
  seed_default_folders(db, account->id, true);
  // The watcher starts only after the row and its folders exist.
  start_idle_worker(account->id);
  return account;
}

Result<Account> accounts_add_oauth(Database& db, SecretStore& secrets, const OAuthSetup& oauth,
                                   std::string_view provider, std::string_view email, std::string_view code,
                                   std::string_view verifier) {
  const OAuthProvider* preset = oauth_provider(oauth, provider);
  if (preset == nullptr) return fail(AppError::invalid_op(fmt::format("Провайдер «{}» не поддержан", provider)));

  // The code is trimmed of surrounding whitespace before the exchange, and a failed exchange
  // returns before anything is stored.
  const StoredTokens tokens = ASTEL_TRY(tokens_for_code(oauth, provider, trim_whitespace(code), verifier));
  const std::string credential = oauth_credential_name(email);
  // Tokens are saved before the e-mail lookup, so signing in again replaces the stored tokens of
  // an existing account.
  ASTEL_TRY(save_tokens(secrets, credential, tokens));

  auto existing = ASTEL_TRY(account_by_email(db, email));
  if (existing) {  // signed in again: the row stays as it is
    // The existing account's watcher is started again, with the new tokens already saved.
    start_idle_worker(existing->id);
    return std::move(*existing);
  }

  Account row;
  row.email = std::string(email);
  row.provider = std::string(provider);
  // Hosts and ports come from the provider preset, never from the caller.
  row.imap_host = preset->imap_host;
  row.imap_port = preset->imap_port;
  row.smtp_host = preset->smtp_host;
  row.smtp_port = preset->smtp_port;
  row.auth_type = "oauth2";
  row.created_at = unix_now();
  row.smtp_saves_sent = provider_saves_sent(provider);
  auto account = insert_and_read_back(db, row, credential);
  if (!account) return account;
  // Unlike the password path, folder failures here are skipped without a log line.
  seed_default_folders(db, account->id, false);
  start_idle_worker(account->id);
  return account;
}

}  // namespace astel
