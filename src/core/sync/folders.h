// An account's folder list: the server's mailboxes with their roles, mirrored into the folders table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/imap/imap_client.h"
#include "core/imap/imap_pool.h"
#include "models/error.h"
#include "models/rows.h"
#include "storage/database.h"
#include "storage/folders.h"

namespace astel {

// One mailbox of the server's list: its name exactly as LIST sent it (modified UTF-7 is not decoded).
using ListedFolder = FolderListing;

// "inbox", "sent", "drafts", "trash", "spam", "archive", "all" or none. INBOX by name first, then the
// first special-use attribute in server order, then name stems in the name decoded from modified UTF-7
// and lower-cased with full Unicode lower-casing.
std::optional<std::string> detect_folder_role(std::string_view name, const std::vector<std::string>& attributes);

// LIST "" "*" on the leased session: every mailbox in server order with its detected role.
imap::ImapResult<std::vector<ListedFolder>> list_folders_step(PooledSession& lease);

// Upserts every listed folder in order (one transaction), prunes the stored ones the server no longer lists (never with
// an empty list), and returns the account's stored folders.
Result<std::vector<Folder>> refresh_folders(Database& db, int64_t account_id, const std::vector<ListedFolder>& listed);

}  // namespace astel
