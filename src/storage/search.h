// The search statement over the cache: a full-text match on messages_fts plus column filters,
// at most kSearchLimit rows. The query language that fills SearchQuery is core/reading/search_query.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

inline constexpr int64_t kSearchLimit = 200;

struct SearchQuery {
  std::optional<int64_t> before;      // date_utc below this (Unix seconds)
  std::optional<int64_t> after;       // date_utc at or above this
  std::optional<int64_t> account_id;  // set by the caller
  std::optional<int64_t> folder_id;   // set by the caller
  std::optional<std::string> fts;     // the MATCH text: phrases only, every user word quoted
  std::optional<std::string> folder;  // role, or a LIKE pattern inside the folder's name
  bool has_attachments = false;
  bool operator==(const SearchQuery&) const = default;
};

// The statement text and its parameters in the order of their "?" marks.
struct SearchSql {
  std::string text;
  std::vector<std::variant<int64_t, std::string>> params;
};

// With fts: the matches ranked best first (FTS5 rank); without: the newest first.
SearchSql search_sql(const SearchQuery& query);
Result<std::vector<MessageSummary>> build_search_sql(Database& db, const SearchQuery& query);

// The messages among `uids` that pass the query's column filters (its fts is not used), leaving
// out the ids in `exclude`, newest first, at most `limit`.
Result<std::vector<MessageSummary>> messages_with_uids(Database& db, const SearchQuery& filters,
                                                      const std::vector<uint32_t>& uids,
                                                      const std::vector<int64_t>& exclude, int64_t limit);

}  // namespace astel
