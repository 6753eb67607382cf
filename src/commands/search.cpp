/*
 * Turns the search box text into a parsed query, attaches the account and folder filters, and runs
 * it over the cache. Storage errors become payloads.
 */
#include "commands/search.h"

#include "core/reading/search_query.h"
#include "core/reading/server_search.h"
#include "storage/search.h"
#include "util/text.h"
#include "util/try.h"

namespace astel {

PayloadResult<std::vector<MessageSummary>> search(Database& db, std::string_view query,
                                                  std::optional<int64_t> account_id,
                                                  std::optional<int64_t> folder_id) {
  const std::string_view text = trim_whitespace(query);
  if (text.empty()) return std::vector<MessageSummary>{};
  SearchQuery q = ASTEL_TRY(parse_search_query(text));
  // Checked before the filters are attached, so an account or folder alone never starts a search.
  if (!q.fts && !q.has_attachments && !q.folder && !q.before && !q.after) return std::vector<MessageSummary>{};
  q.account_id = account_id;
  q.folder_id = folder_id;
  return build_search_sql(db, q).map_error(app_error_to_payload);
}

}  // namespace astel
