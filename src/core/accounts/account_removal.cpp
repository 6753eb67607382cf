#include "core/accounts/account_removal.h"

#include <string>

#include "core/imap/imap_pool.h"
#include "core/signin/credentials.h"
#include "core/sync/idle.h"
#include "storage/accounts.h"
#include "storage/queue.h"
#include "util/log.h"
#include "util/time.h"

namespace astel {
namespace {

auto& logger() { return log::module("astel_lib::core::account_manager"); }

// A missing entry is expected (an OAuth account has no password and the other way round); any other
// failure leaves a secret in the store that no account uses any more.
void delete_credential(SecretStore& secrets, const std::string& name) {
  auto r = delete_secret(secrets, name);
  if (!r && r.error().detail.find(kSecretNotFound) == std::string::npos) {
    logger().warn("Секрет {} не удалён из хранилища: {}", name, app_error_display(r.error()));
  }
}

}  // namespace

Result<void> remove_account(Database& db, SecretStore& secrets, PoolRegistry* pools, const Account& account) {
  stop_idle_worker(account.id);
  if (pools != nullptr) remove_account_pool(*pools, account.id);
  if (auto r = delete_account(db, account.id); !r) return r;
  // Once more now that the rows are gone: a lease that began after the first drain (a sync or the
  // queue still at work for the account) may have put a fresh session into a new pool, and no
  // session can be opened for the account any more.
  if (pools != nullptr) remove_account_pool(*pools, account.id);
  delete_credential(secrets, password_credential_name(account.email));
  delete_credential(secrets, oauth_credential_name(account.email));
  logger().info("Аккаунт {} удалён", account.email);
  if (auto purged = purge_op_queue(db, unix_now()); !purged) {
    logger().warn("Не удалось убрать операции удалённого аккаунта: {}", app_error_display(purged.error()));
  }
  return {};
}

}  // namespace astel
