#include "core/sync.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/folders.h"
#include "core/idle.h"
#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/rules.h"
#include "core/sync_registry.h"
#include "core/tray.h"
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

Unexpected connection_lost(PooledSession& lease, const ImapClientError& e) {
  lease.reusable = false;
  return fail(imap::imap_app_error(e));
}

// What the server says of the UIDs a folder holds, asked while its new headers are stored.
struct ServerAnswer {
  std::unordered_set<int64_t> on_server;
  std::optional<std::map<uint32_t, std::vector<std::string>>> flags;  // none: not asked, or failed
  std::optional<std::string> warning;  // logged once the store is done, where the reconciliation stands
  bool reconcile = false;              // false: the cache is left as it is
};

// UID SEARCH ALL, then the FLAGS FETCH over the held UIDs the server still has. Only a broken
// connection is an error.
Result<ServerAnswer> ask_server(PooledSession& lease, const std::string& name, uint32_t exists,
                                const std::vector<int64_t>& held) {
  ServerAnswer answer;
  if (held.empty()) return answer;
  auto server = imap::uid_search_all(lease.session());
  if (!server) {
    if (is_connection_failure(server.error())) return connection_lost(lease, server.error());
    answer.warning = fmt::format("Реконсиляция {}: UID SEARCH: {}", name, imap::imap_error_display(server.error()));
    return answer;
  }
  if (server->empty() && exists > 0) {
    answer.warning = fmt::format("Реконсиляция {}: SEARCH вернул пусто при EXISTS={} — пропускаю", name, exists);
    return answer;
  }
  answer.reconcile = true;
  answer.on_server.insert(server->begin(), server->end());
  std::vector<int64_t> kept;
  for (int64_t uid : held)
    if (answer.on_server.count(uid)) kept.push_back(uid);
  if (kept.empty()) return answer;
  const auto [lo, hi] = std::minmax_element(kept.begin(), kept.end());
  auto flags = imap::fetch_flags_step(lease.session(), static_cast<uint32_t>(*lo), static_cast<uint32_t>(*hi));
  if (!flags) {
    if (is_connection_failure(flags.error())) return connection_lost(lease, flags.error());
    answer.warning = fmt::format("Реконсиляция {}: FETCH FLAGS: {}", name, imap::imap_error_display(flags.error()));
    return answer;
  }
  answer.flags = std::move(*flags);
  return answer;
}

// The cache's side of the reconciliation: what the server no longer has goes, the server's flags
// come down except where a local change is on its way up. Failures are logged; the run goes on.
void reconcile(Database& db, int64_t account_id, const Folder& folder,
               const std::vector<std::pair<int64_t, int64_t>>& cached, ServerAnswer& answer) {
  const std::string& name = folder.name;
  if (!answer.reconcile) {
    if (answer.warning) logger().warn("{}", *answer.warning);
    return;
  }
  std::vector<int64_t> gone;
  for (const auto& [id, uid] : cached)
    if (!answer.on_server.count(uid)) gone.push_back(id);
  if (!gone.empty()) {
    logger().info("Реконсиляция {}: удалено на сервере {} писем — чищу кэш", name, gone.size());
    if (auto r = delete_messages(db, gone); !r) {
      logger().warn("Реконсиляция {}: удаление из кэша: {}", name, app_error_display(r.error()));
    }
  }
  if (answer.warning) logger().warn("{}", *answer.warning);
  if (!answer.flags) return;
  // A failure to read them counts as none pending.
  const auto pending = pending_flag_uids(db, account_id, name).value_or(std::unordered_set<int64_t>{});
  std::vector<UidFlags> updates;
  for (auto& [uid, names] : *answer.flags) {
    if (pending.count(uid)) continue;  // a local change on its way to the server wins
    updates.push_back({int64_t{uid}, std::move(names)});
  }
  for (size_t from = 0; from < updates.size(); from += kStoreChunk) {
    const size_t n = std::min(kStoreChunk, updates.size() - from);
    (void)update_flags_by_uids(db, folder.id, std::span<const UidFlags>(updates).subspan(from, n));
  }
}

// The new headers of a folder, a window at a time; returns the highest UID stored. A header the
// cache refuses is skipped (logged); a transaction that fails ends the run. Appends the stored
// (message id, UID) pairs to `stored`. The rules meet each chunk's stored records in their order,
// once the chunk is committed.
Result<int64_t> store_window(Database& db, const Folder& folder, const std::vector<imap::HeaderRecord>& window,
                             int64_t last_seen, const std::vector<Rule>& rules,
                             std::vector<std::pair<int64_t, int64_t>>& stored, std::vector<std::string>& warnings) {
  int64_t new_last_seen = last_seen;
  for (size_t from = 0; from < window.size(); from += kStoreChunk) {
    const size_t n = std::min(kStoreChunk, window.size() - from);
    const auto chunk = std::span<const imap::HeaderRecord>(window).subspan(from, n);
    const auto ids = ASTEL_TRY(store_headers(db, folder.id, chunk));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!ids[i]) {
        warnings.push_back(fmt::format("Папка {}: заголовок UID {} не сохранён: {}", folder.name, chunk[i].uid,
                                       app_error_display(ids[i].error())));
        continue;
      }
      stored.emplace_back(*ids[i], int64_t{chunk[i].uid});
      new_last_seen = std::max<int64_t>(new_last_seen, chunk[i].uid);
    }
    if (rules.empty()) continue;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (ids[i]) apply_rules(db, rules, *ids[i], chunk[i]);
    }
  }
  return new_last_seen;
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

  // New inbox mail meets the rules on later passes only: never on a first pass, nor after the
  // UIDVALIDITY changed.
  std::vector<Rule> rules;
  if (last_seen > 0 && folder.role == "inbox") rules = load_inbox_rules(db);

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

  // The window is stored on a thread of its own while the reconciliation asks the server about the
  // UIDs the cache will hold, which does not depend on the store; what the answers change in the
  // cache is written once both are done, in the order of a pass that does one after the other.
  auto before = cached_uids(db, folder.id);
  std::vector<int64_t> held;
  if (before) {
    for (const auto& [id, uid] : *before) held.push_back(uid);
    for (const auto& r : *fetched) held.push_back(r.uid);
  }
  std::vector<std::pair<int64_t, int64_t>> stored;
  std::vector<std::string> skipped;
  auto store = [&] { return store_window(db, folder, *fetched, last_seen, rules, stored, skipped); };
  std::future<Result<int64_t>> storing;
  if (!fetched->empty()) storing = std::async(std::launch::async, store);
  auto answer = ask_server(lease, name, info->exists, held);
  Result<int64_t> new_last_seen = storing.valid() ? storing.get() : Result<int64_t>(last_seen);

  for (const auto& line : skipped) logger().warn("{}", line);
  const int64_t highest = ASTEL_TRY(std::move(new_last_seen));
  std::optional<int64_t> validity;
  if (info->uidvalidity) validity = *info->uidvalidity;
  ASTEL_TRY(save_folder_sync_state(db, folder.id, validity, highest));

  if (!before) {
    logger().warn("Реконсиляция {}: чтение кэша: {}", name, app_error_display(before.error()));
  } else {
    ServerAnswer got = ASTEL_TRY(std::move(answer));
    before->insert(before->end(), stored.begin(), stored.end());
    reconcile(db, account_id, folder, *before, got);
  }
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
  start_idle_worker(account_id);
  tray_refresh_unread(services.db, services.shell);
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
