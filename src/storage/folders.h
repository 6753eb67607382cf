// Queries over folders. Each takes the lock for its one statement; database failures are
// AppError::database; a missing row is an absent value, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

// The account's folders ordered by name, binary collation ("INBOX" before "archive").
Result<std::vector<Folder>> list_folders(Database& db, int64_t account_id);
Result<std::optional<Folder>> get_folder(Database& db, int64_t id);
// The account's folder with exactly this server name.
Result<std::optional<Folder>> folder_by_name(Database& db, int64_t account_id, std::string_view name);
// Of several folders with the role (exact match), the one selected before, then with the highest
// last_seen_uid, then the newest row.
Result<std::optional<Folder>> folder_by_role(Database& db, int64_t account_id, std::string_view role);
// Inserts a new (account, name) with uidvalidity NULL and last_seen_uid 0; for an existing one only
// the role is replaced (an absent role clears it). Returns the folder's id.
Result<int64_t> upsert_folder(Database& db, int64_t account_id, std::string_view name,
                              const std::optional<std::string>& role);
// One mailbox of a server's list: its name exactly as listed, and the role detected for it.
struct FolderListing {
  std::string name;
  std::optional<std::string> role;
  bool operator==(const FolderListing&) const = default;
};
// upsert_folder for each listed folder in order, in one transaction: all of them or none.
Result<void> upsert_folders(Database& db, int64_t account_id, std::span<const FolderListing> listed);
Result<void> set_history_complete(Database& db, int64_t folder_id, bool complete);
// Where a folder's synchronisation stands: the UIDVALIDITY the pass saw (absent: the server gave
// none) and the highest UID stored.
struct FolderSyncState {
  int64_t folder_id = 0;
  std::optional<int64_t> uidvalidity;
  int64_t last_seen_uid = 0;
};
// On a connection whose lock the caller holds; writes nothing when both are as stored. Throws DbError.
void write_folder_sync_state(Connection& c, const FolderSyncState& state);
// The states in one transaction, and with `synced_account` that account's last_sync_at = now.
Result<void> save_sync_progress(Database& db, std::span<const FolderSyncState> states,
                                std::optional<int64_t> synced_account);
// Deletes the account's folders whose names are not listed; with no names deletes nothing.
// Returns the number deleted. Their messages go with them (cascade); search rows stay.
Result<int64_t> prune_folders(Database& db, int64_t account_id, const std::vector<std::string>& keep_names);

}  // namespace astel
