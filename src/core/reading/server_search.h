// Search on the server: one folder is searched with IMAP SEARCH, the newest hits the cache lacks
// are fetched and stored, and the reply is the local search of that folder followed by the
// server's other hits that pass the query's column filters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/imap/imap_client.h"
#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;
class PoolRegistry;

inline constexpr size_t kServerSearchFetchCap = 200;  // headers fetched per call, highest UIDs first

// The IMAP search keys of a query, each an atom followed by its value as a string: FROM, TO and
// SUBJECT for their prefixes (as typed), TEXT for any other word; has:, in:, before: and after:
// words (any case) make none. Empty when no word makes a key.
imap::ImapArgs server_search_criteria(std::string_view query);

// A query past the search box's bounds is INVALID, and a folder that does not exist or belongs
// to another account NOT_FOUND "Папка не найдена", both before any server work. Reply order: the
// local search's rows (best ranked first), then the folder's other messages among the server's
// hits that pass has:, in:, before: and after:, newest first; at most 200 in all. The leased
// session is released on every path and not pooled again after an IMAP failure. Blocks on the
// server for at most its response deadlines.
// Failures come as the payload to reply (a lease failure as the pool converted it).
PayloadResult<std::vector<MessageSummary>> search_server(Database& db, PoolRegistry& pools, std::string_view query,
                                                         int64_t account_id, int64_t folder_id);

}  // namespace astel
