// The sidebar's reads: one account's folders and their unread counts, from the cache only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;

// The account's folders by name in byte order; an unknown account gives [].
Result<std::vector<Folder>> folders_list(Database& db, int64_t account_id);

// [folderId, count] of unread messages per folder of the account, spam and trash left out;
// folders without unread mail do not appear. No set order.
Result<std::vector<std::pair<int64_t, int64_t>>> folders_unread_counts(Database& db, int64_t account_id);

}  // namespace astel
