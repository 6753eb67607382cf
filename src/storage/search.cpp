#include "storage/search.h"

#include <nlohmann/json.hpp>

#include "storage/row_readers.h"
#include "util/text.h"

namespace astel {
namespace {

// The column filters of a query, appended to a WHERE clause with their parameters.
void append_filters(const SearchQuery& q, SearchSql& out) {
  if (q.has_attachments) out.text += " AND m.has_attachments = 1";
  if (q.folder) {
    // The same test as "(f.role = ? OR f.name LIKE ?)", written so the folders are chosen first
    // and their messages read through the folder-date index.
    out.text += " AND m.folder_id IN (SELECT id FROM folders WHERE role = ? OR name LIKE ?)";
    out.params.emplace_back(*q.folder);
    out.params.emplace_back("%" + *q.folder + "%");
  }
  if (q.before) {
    out.text += " AND m.date_utc < ?";
    out.params.emplace_back(*q.before);
  }
  if (q.after) {
    out.text += " AND m.date_utc >= ?";
    out.params.emplace_back(*q.after);
  }
  if (q.account_id) {
    out.text += " AND f.account_id = ?";
    out.params.emplace_back(*q.account_id);
  }
  if (q.folder_id) {
    out.text += " AND m.folder_id = ?";
    out.params.emplace_back(*q.folder_id);
  }
}

std::vector<MessageSummary> run(Connection& c, const SearchSql& sql) {
  auto st = c.prepare(sql.text);
  int index = 1;
  for (const auto& p : sql.params) std::visit([&](const auto& v) { st.bind(index++, v); }, p);
  return read_all(st, read_message_summary);
}

std::string json_array(const auto& values) {
  nlohmann::json arr = nlohmann::json::array();
  for (auto v : values) arr.push_back(v);
  return arr.dump();
}

}  // namespace

SearchSql search_sql(const SearchQuery& q) {
  SearchSql out;
  out.text = "SELECT " + std::string(kMessageSummaryColumns);
  if (q.fts) {
    out.text +=
        " FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid JOIN folders f ON f.id = m.folder_id"
        " WHERE messages_fts MATCH ?";
    // The search rows hold ё as е (fold_yo), so the terms must too.
    out.params.emplace_back(fold_yo(*q.fts));
    append_filters(q, out);
    out.text += " ORDER BY messages_fts.rank LIMIT ?";
  } else {
    // The newest ids are chosen over the narrow index rows first, so the sort never carries the
    // full rows of everything that passes; the order is the same.
    out.text +=
        " FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.id IN (SELECT m.id FROM messages m"
        " JOIN folders f ON f.id = m.folder_id WHERE 1=1";
    append_filters(q, out);
    out.text += " ORDER BY m.date_utc DESC LIMIT ?) ORDER BY m.date_utc DESC";
  }
  out.params.emplace_back(kSearchLimit);
  return out;
}

Result<std::vector<MessageSummary>> build_search_sql(Database& db, const SearchQuery& query) {
  return db.with([&](Connection& c) { return run(c, search_sql(query)); });
}

Result<std::vector<MessageSummary>> messages_with_uids(Database& db, const SearchQuery& filters,
                                                      const std::vector<uint32_t>& uids,
                                                      const std::vector<int64_t>& exclude, int64_t limit) {
  if (uids.empty() || limit <= 0) return std::vector<MessageSummary>{};
  // The sets travel as one JSON array each, so their size never meets the parameter limit.
  SearchSql sql;
  sql.text = "SELECT " + std::string(kMessageSummaryColumns) +
             " FROM messages m JOIN folders f ON f.id = m.folder_id"
             " WHERE m.uid IN (SELECT value FROM json_each(?)) AND m.id NOT IN (SELECT value FROM json_each(?))";
  sql.params.emplace_back(json_array(uids));
  sql.params.emplace_back(json_array(exclude));
  append_filters(filters, sql);
  sql.text += " ORDER BY m.date_utc DESC, m.uid DESC LIMIT ?";
  sql.params.emplace_back(limit);
  return db.with([&](Connection& c) { return run(c, sql); });
}

}  // namespace astel
