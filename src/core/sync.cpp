#include "core/sync.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/folders.h"
#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/sync_registry.h"
#include "events/events.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/queue.h"
#include "util/log.h"
#include "util/try.h"

namespace astel {
namespace {

auto& logger() { return log::module("astel_lib::core::sync_engine"); }

using imap::ImapClientError;
using imap::is_connection_failure;

// How one folder's pass ended: on to the next folder, or the whole run ends with the error.
using Step = Result<void>;

Step connection_lost(PooledSession& lease, const ImapClientError& e) {
  lease.reusable = false;
  return fail(imap::imap_app_error(e));
}

// Deletions and flags of one selected folder. Only a broken connection ends the run from here.
Step reconcile(Database& db, PooledSession& lease, int64_t account_id, const Folder& folder, uint32_t exists) {
  const std::string& name = folder.name;
  auto cached = cached_uids(db, folder.id);
  if (!cached) {
    logger().warn("Реконсиляция {}: чтение кэша: {}", name, app_error_display(cached.error()));
    return {};
  }
  if (cached->empty()) return {};

  auto server = imap::uid_search_all(lease.session());
  if (!server) {
    if (is_connection_failure(server.error())) return connection_lost(lease, server.error());
    logger().warn("Реконсиляция {}: UID SEARCH: {}", name, imap::imap_error_display(server.error()));
    return {};
  }
  if (server->empty() && exists > 0) {
    logger().warn("Реконсиляция {}: SEARCH вернул пусто при EXISTS={} — пропускаю", name, exists);
    return {};
  }
  const std::unordered_set<int64_t> on_server(server->begin(), server->end());

  std::vector<int64_t> gone;
  std::vector<int64_t> kept;
  for (const auto& [id, uid] : *cached) {
    if (on_server.count(uid)) kept.push_back(uid);
    else gone.push_back(id);
  }
  if (!gone.empty()) {
    logger().info("Реконсиляция {}: удалено на сервере {} писем — чищу кэш", name, gone.size());
    if (auto r = delete_messages(db, gone); !r) {
      logger().warn("Реконсиляция {}: удаление из кэша: {}", name, app_error_display(r.error()));
    }
  }

  if (kept.empty()) return {};
  const auto [lo, hi] = std::minmax_element(kept.begin(), kept.end());
  // A failure to read them counts as none pending.
  const auto pending = pending_flag_uids(db, account_id, name).value_or(std::unordered_set<int64_t>{});
  auto flags = imap::fetch_flags_step(lease.session(), static_cast<uint32_t>(*lo), static_cast<uint32_t>(*hi));
  if (!flags) {
    if (is_connection_failure(flags.error())) return connection_lost(lease, flags.error());
    logger().warn("Реконсиляция {}: FETCH FLAGS: {}", name, imap::imap_error_display(flags.error()));
    return {};
  }
  std::vector<UidFlags> updates;
  for (auto& [uid, names] : *flags) {
    if (pending.count(uid)) continue;  // a local change on its way to the server wins
    updates.push_back({int64_t{uid}, std::move(names)});
  }
  for (size_t from = 0; from < updates.size(); from += kStoreChunk) {
    const size_t n = std::min(kStoreChunk, updates.size() - from);
    (void)update_flags_by_uids(db, folder.id, std::span<const UidFlags>(updates).subspan(from, n));
  }
  return {};
}

// One folder of the run.
Step sync_folder(Database& db, PooledSession& lease, int64_t account_id, const Folder& folder) {
  const std::string& name = folder.name;
  auto info = imap::select_folder_info(lease.session(), name);
  if (!info) {
    if (is_connection_failure(info.error())) return connection_lost(lease, info.error());
    logger().warn("Не удалось выбрать папку {}: {}", name, imap::imap_error_display(info.error()));
    return {};
  }

  int64_t last_seen = folder.last_seen_uid;
  if (folder.uidvalidity && (!info->uidvalidity || int64_t{*info->uidvalidity} != *folder.uidvalidity)) {
    logger().warn("UIDVALIDITY папки {} изменилась — полный ресинк", name);
    ASTEL_TRY(delete_folder_messages(db, folder.id));
    (void)set_history_complete(db, folder.id, false);
    last_seen = 0;
  }

  imap::ImapResult<std::vector<imap::HeaderRecord>> fetched;
  if (last_seen > 0) {
    fetched = imap::fetch_new_headers_step(lease.session(), static_cast<uint32_t>(last_seen));
    if (fetched) {
      std::erase_if(*fetched, [&](const imap::HeaderRecord& r) { return int64_t{r.uid} <= last_seen; });
      std::stable_sort(fetched->begin(), fetched->end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
      if (fetched->size() > kNewMailCap) fetched->resize(kNewMailCap);
    }
  } else if (info->exists == 0) {
    fetched = std::vector<imap::HeaderRecord>{};
  } else {
    const uint32_t first = info->exists > kFirstPassWindow ? info->exists - (kFirstPassWindow - 1) : 1;
    fetched = imap::fetch_newest_headers_step(lease.session(), first, info->exists);
    if (fetched) {
      std::stable_sort(fetched->begin(), fetched->end(), [](const auto& a, const auto& b) { return a.uid > b.uid; });
      if (fetched->size() > kFirstPassWindow) fetched->resize(kFirstPassWindow);
    }
  }
  if (!fetched) {
    if (is_connection_failure(fetched.error())) return connection_lost(lease, fetched.error());
    logger().warn("Не удалось получить заголовки для {}: {}", name, imap::imap_error_display(fetched.error()));
    return {};
  }

  int64_t new_last_seen = last_seen;
  for (size_t from = 0; from < fetched->size(); from += kStoreChunk) {
    const size_t n = std::min(kStoreChunk, fetched->size() - from);
    const auto chunk = std::span<const imap::HeaderRecord>(*fetched).subspan(from, n);
    const auto stored = ASTEL_TRY(store_headers(db, folder.id, chunk));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!stored[i]) {
        logger().warn("Папка {}: заголовок UID {} не сохранён: {}", name, chunk[i].uid,
                      app_error_display(stored[i].error()));
        continue;
      }
      new_last_seen = std::max<int64_t>(new_last_seen, chunk[i].uid);
    }
    // The rules of new mail join here: on this chunk's stored records in their order, after its
    // commit, for later passes of the inbox only.
  }
  std::optional<int64_t> validity;
  if (info->uidvalidity) validity = *info->uidvalidity;
  ASTEL_TRY(save_folder_sync_state(db, folder.id, validity, new_last_seen));

  if (auto r = reconcile(db, lease, account_id, folder, info->exists); !r) return r;
  logger().info("Папка {}: новых писем {}", name, fetched->size());
  return {};
}

// Everything from the lease to the end of the folder loop; the lease ends with the scope.
Result<void> run_folders(const SyncServices& services, const Account& account, PooledSession lease) {
  auto listed = list_folders_step(lease);
  if (!listed) {
    if (is_connection_failure(listed.error())) lease.reusable = false;
    return fail(imap::imap_app_error(listed.error()));
  }
  const auto stored = ASTEL_TRY(refresh_folders(services.db, account.id, *listed));

  for (const auto& entry : *listed) {
    auto folder = std::find_if(stored.begin(), stored.end(), [&](const Folder& f) { return f.name == entry.name; });
    if (folder == stored.end()) continue;
    ASTEL_TRY(sync_folder(services.db, lease, account.id, *folder));
  }
  return {};
}

// Reached after a full run and after a skipped one.
PayloadResult<void> success_tail(const SyncServices& services, int64_t account_id) {
  emit_connection_state(services.shell, account_id, kStateOnline);
  // Starting the account's IDLE watcher and refreshing the tray's unread count join here.
  return {};
}

}  // namespace

PayloadResult<void> sync_account(const SyncServices& services, int64_t account_id) {
  auto account = get_account(services.db, account_id);
  if (!account) return tl::unexpected(error_payload_with_message("DB_ERROR", account.error().detail));
  if (!*account) return tl::unexpected(error_payload_new("NOT_FOUND", "Аккаунт не найден"));
  const Account& a = **account;

  auto hold = SyncHold::try_acquire(account_id);
  if (!hold) {
    logger().debug("Синхронизация {} уже идёт — повторный запуск пропущен", a.email);
    return success_tail(services, account_id);
  }
  logger().info("Синхронизация аккаунта {}", a.email);

  auto lease = ASTEL_TRY(services.pools.lease_session(account_id));
  if (auto r = run_folders(services, a, std::move(lease)); !r) return tl::unexpected(app_error_to_payload(r.error()));

  if (auto r = set_last_sync_at(services.db, account_id); !r) return tl::unexpected(app_error_to_payload(r.error()));
  logger().info("Синхронизация аккаунта {} завершена", a.email);
  hold->release();
  return success_tail(services, account_id);
}

}  // namespace astel
