#include "core/sync/load_older.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/sync/sync_registry.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/queue.h"
#include "util/log.h"
#include "util/try.h"

namespace astel {
namespace {

auto& logger() { return log::module("astel_lib::core::sync_engine"); }

struct Older {
  std::vector<imap::HeaderRecord> headers;  // the kept candidates' headers
  bool complete = false;
};

// The server's UIDs up to the folder's last seen UID (all of them before its first pass) that the
// cache lacks, newest first, at most one batch, with their headers: older mail and the holes a
// server search left below the synchronised window alike. Mail above it is the sync's, and a
// message whose move or deletion waits for the server stays out. The session is only used here.
Result<Older> fetch_older(Database& db, PooledSession& lease, const Folder& folder) {
  auto broken = [&](const imap::ImapClientError& e) {
    lease.reusable = false;
    return fail(imap::imap_app_error(e));
  };
  if (auto r = imap::select_folder(lease.session(), folder.name); !r) return broken(r.error());
  auto server = imap::uid_search_all(lease.session());
  if (!server) return broken(server.error());

  const auto cached = ASTEL_TRY(cached_uids(db, folder.id));
  auto leaving = ASTEL_TRY(pending_removal_uids(db, folder.account_id, folder.name));
  for (const auto& [id, uid] : cached) leaving.insert(uid);
  const int64_t bound = folder.last_seen_uid > 0 ? folder.last_seen_uid : std::numeric_limits<int64_t>::max();

  std::vector<uint32_t> candidates;
  for (uint32_t uid : *server)
    if (int64_t{uid} <= bound && !leaving.count(uid)) candidates.push_back(uid);
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  Older out;
  out.complete = candidates.size() <= kLoadOlderBatch;
  if (!out.complete) candidates.resize(kLoadOlderBatch);
  if (candidates.empty()) return out;

  auto headers = imap::fetch_headers_by_uids(lease.session(), candidates);
  if (!headers) return broken(headers.error());
  const std::unordered_set<uint32_t> asked(candidates.begin(), candidates.end());
  for (auto& h : *headers)
    if (asked.count(h.uid)) out.headers.push_back(std::move(h));  // not an unsolicited update
  return out;
}

// Stores what fetch_older brought and marks the history; store failures only skip their header.
LoadOlderResult store_older(Database& db, const Folder& folder, const Older& older) {
  if (older.headers.empty() && older.complete) {
    (void)set_history_complete(db, folder.id, true);  // nothing older: no log line
    return {0, true};
  }
  uint32_t loaded = 0;
  for (const auto& h : older.headers)
    if (store_header(db, folder.id, h)) ++loaded;
  if (older.complete) (void)set_history_complete(db, folder.id, true);
  logger().info("Папка {}: догружено {} старых писем (история {})", folder.name, loaded,
                older.complete ? "полная" : "есть ещё");
  return {loaded, older.complete};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LoadOlderResult& r) {
  j = nlohmann::ordered_json::object();
  j["loaded"] = r.loaded;
  j["historyComplete"] = r.history_complete;
}

PayloadResult<LoadOlderResult> messages_load_older(Database& db, PoolRegistry& pools, int64_t folder_id) {
  auto failed = [](const AppError& e) { return tl::unexpected(app_error_to_payload(e)); };
  auto folder = get_folder(db, folder_id);
  if (!folder) return failed(folder.error());
  if (!*folder) return failed(AppError::invalid_op("Папка не найдена"));
  if ((*folder)->history_complete) return LoadOlderResult{0, true};

  auto hold = SyncHold::acquire((*folder)->account_id);  // outlives the lease
  auto lease = pools.lease_session((*folder)->account_id);
  if (!lease) return tl::unexpected(lease.error());  // already converted and logged
  auto older = fetch_older(db, *lease, **folder);
  return_session(std::move(*lease));  // before the database work
  if (!older) return failed(older.error());
  return store_older(db, **folder, *older);
}

}  // namespace astel
