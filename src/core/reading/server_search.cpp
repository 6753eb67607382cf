#include "core/reading/server_search.h"

#include <algorithm>
#include <unordered_set>

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/reading/search_query.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/search.h"
#include "util/log.h"
#include "util/text.h"
#include "util/try.h"

namespace astel {
namespace {

auto& logger() { return log::module("astel_lib::core::sync_engine"); }

// The search key of one word and its value; none for the local filters.
std::optional<std::pair<std::string, std::string>> key_of(const std::string& word) {
  std::string_view w = word;
  using Keyed = std::pair<std::string_view, const char*>;
  for (auto [prefix, key] : {Keyed{"from:", "FROM"}, Keyed{"to:", "TO"}, Keyed{"subject:", "SUBJECT"}}) {
    if (w.starts_with(prefix) && w.size() > prefix.size())
      return std::pair{std::string(key), std::string(w.substr(prefix.size()))};
  }
  const std::string lower = to_lower(w);
  for (std::string_view local : {"has:", "in:", "before:", "after:"})
    if (lower.starts_with(local)) return std::nullopt;  // the server never sees the local filters
  return std::pair{std::string("TEXT"), word};
}

// The UIDs the server found in the folder; the newest of those the cache lacks are stored.
Result<std::vector<uint32_t>> search_and_fetch(Database& db, PooledSession& lease, const Folder& folder,
                                               const imap::ImapArgs& criteria) {
  auto broken = [&](const imap::ImapClientError& e) {
    lease.reusable = false;  // the stream may be out of step
    return fail(imap::imap_app_error(e));
  };
  if (auto r = imap::select_folder(lease.session(), folder.name); !r) return broken(r.error());
  auto found = imap::server_search_step(lease.session(), criteria);
  if (!found) return broken(found.error());
  if (found->empty()) return std::move(*found);

  const auto cached = ASTEL_TRY(cached_uids(db, folder.id));
  std::unordered_set<int64_t> have;
  for (const auto& [id, uid] : cached) have.insert(uid);
  std::vector<uint32_t> missing;
  for (uint32_t uid : *found)
    if (!have.count(uid)) missing.push_back(uid);
  if (missing.empty()) return std::move(*found);
  std::sort(missing.begin(), missing.end(), std::greater<>());
  if (missing.size() > kServerSearchFetchCap) missing.resize(kServerSearchFetchCap);

  auto headers = imap::fetch_headers_by_uids(lease.session(), missing);
  if (!headers) return broken(headers.error());
  const std::unordered_set<uint32_t> asked(missing.begin(), missing.end());
  size_t stored = 0;
  for (const auto& h : *headers) {
    if (!asked.count(h.uid)) continue;  // an unsolicited update of another message is no header
    if (store_header(db, folder.id, h)) ++stored;
  }
  logger().info("Серверный поиск в «{}»: догружено {} писем", folder.name, stored);
  return std::move(*found);
}

// The local search of the folder, then the server's other hits that pass the column filters.
Result<std::vector<MessageSummary>> reply_rows(Database& db, SearchQuery q, int64_t account_id, int64_t folder_id,
                                               const std::vector<uint32_t>& found) {
  q.account_id = account_id;
  q.folder_id = folder_id;
  auto rows = ASTEL_TRY(build_search_sql(db, q));
  std::vector<int64_t> shown;
  for (const auto& m : rows) shown.push_back(m.id);
  auto more = ASTEL_TRY(messages_with_uids(db, q, found, shown, kSearchLimit - static_cast<int64_t>(rows.size())));
  rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return rows;
}

}  // namespace

imap::ImapArgs server_search_criteria(std::string_view query) {
  imap::ImapArgs criteria;
  for (const std::string& word : search_words(query)) {
    auto key = key_of(word);
    if (!key) continue;
    criteria.push_back(imap::ImapArg::atom(std::move(key->first)));
    criteria.push_back(imap::ImapArg::string(std::move(key->second)));
  }
  return criteria;
}

PayloadResult<std::vector<MessageSummary>> search_server(Database& db, PoolRegistry& pools, std::string_view query,
                                                         int64_t account_id, int64_t folder_id) {
  auto failed = [](const AppError& e) { return tl::unexpected(app_error_to_payload(e)); };
  SearchQuery parsed = ASTEL_TRY(parse_search_query(trim_whitespace(query)));  // before any server work
  const imap::ImapArgs criteria = server_search_criteria(query);
  if (criteria.empty()) return std::vector<MessageSummary>{};

  auto folder = get_folder(db, folder_id);
  if (!folder) return failed(folder.error());
  // A folder of another account would store this account's UIDs under it.
  if (!*folder || (*folder)->account_id != account_id) return failed(AppError::folder_not_found());

  std::vector<uint32_t> found;
  {
    auto lease = pools.lease_session(account_id);
    if (!lease) return tl::unexpected(lease.error());  // already converted and logged
    auto r = search_and_fetch(db, *lease, **folder, criteria);
    if (!r) return failed(r.error());
    found = std::move(*r);
  }  // the session is given back before the local search

  auto rows = reply_rows(db, std::move(parsed), account_id, folder_id, found);
  if (!rows) return failed(rows.error());
  return std::move(*rows);
}

}  // namespace astel
