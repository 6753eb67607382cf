// Queries over accounts. Each takes the lock for its one statement; database failures are
// AppError::database; a missing row is an absent value, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

Result<std::vector<Account>> list_accounts(Database& db);  // ordered by id
Result<std::optional<Account>> get_account(Database& db, int64_t id);
// The account with exactly this e-mail (no case folding).
Result<std::optional<Account>> account_by_email(Database& db, std::string_view email);
// Writes every field but id, with keyring_ref "unused"; returns the new row id.
Result<int64_t> insert_account(Database& db, const Account& account);
Result<void> set_keyring_ref(Database& db, int64_t id, std::string_view credential_name);
// last_sync_at = now, on a connection whose lock the caller holds. Throws DbError.
void set_last_sync_at(Connection& c, int64_t id, int64_t now);

// The editable connection settings, all five written as given (none writes NULL). No row: no change.
struct AccountSettings {
  std::optional<std::string> display_name;
  std::optional<std::string> imap_host;
  std::optional<int32_t> imap_port;
  std::optional<std::string> smtp_host;
  std::optional<int32_t> smtp_port;
};
Result<void> update_account_settings(Database& db, int64_t id, const AccountSettings& settings);
// Whether the outbox appends a copy of sent mail to Sent. No row: no change.
Result<void> set_smtp_saves_sent(Database& db, int64_t id, bool saves_sent);
// In one transaction: the search rows of the account's messages, then the account row, whose
// cascades remove its folders, messages, bodies, attachments and outbox rows. On failure nothing
// is deleted.
Result<void> delete_account(Database& db, int64_t id);

}  // namespace astel
