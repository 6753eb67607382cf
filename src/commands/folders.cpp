/*
 * Passes the sidebar's two reads straight to storage; results and errors come back unchanged.
 */
#include "commands/folders.h"

#include "storage/database.h"
#include "storage/folders.h"
#include "storage/message_lists.h"

namespace astel {

Result<std::vector<Folder>> folders_list(Database& db, int64_t account_id) { return list_folders(db, account_id); }

Result<std::vector<std::pair<int64_t, int64_t>>> folders_unread_counts(Database& db, int64_t account_id) {
  return unread_counts_by_folder(db, account_id);
}

}  // namespace astel
