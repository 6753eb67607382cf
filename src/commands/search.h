// Finding mail: the local search over the cache here; search on the server and loading older
// mail are engine routines (core/reading/server_search.h, core/sync/load_older.h) that reply as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/reading/server_search.h"
#include "core/sync/load_older.h"
#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;

// [] for a blank query and for one without a criterion (the account and folder filters alone
// never make a search); INVALID for one past the search box's bounds; otherwise at most 200 rows,
// best ranked first when there is a text term.
PayloadResult<std::vector<MessageSummary>> search(Database& db, std::string_view query,
                                                  std::optional<int64_t> account_id,
                                                  std::optional<int64_t> folder_id);

}  // namespace astel
