#include "core/sync/sync.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/sync/folders.h"
#include "core/sync/idle.h"
#include "core/sync/rules.h"
#include "core/sync/sync_registry.h"
#include "core/sync/tray.h"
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

// How one folder's pass ended: on to the next folder, or the whole run ends with the error. A
// command that broke the connection is the folder's failure only: it is logged, and the walk
// takes a new session for the next folder.
using Step = Result<void>;

// What the server says of the UIDs a folder holds, asked while its new headers are stored. Sorted
// by UID, so the writer compares them with the cache in one pass and frees them in a few blocks.
struct ServerAnswer {
  std::vector<uint32_t> on_server;  // ascending
  std::optional<std::vector<UidFlags>> flags;  // ascending UIDs; none: not asked, or failed
  std::optional<std::string> warning;  // logged once the store is done, where the reconciliation stands
  bool reconcile = false;              // false: the cache is left as it is
};

// UID SEARCH ALL, then the FLAGS FETCH over the held UIDs the server still has. A failure of either
// is a warning.
ServerAnswer ask_server(PooledSession& lease, const std::string& name, uint32_t exists,
                        const std::vector<int64_t>& held) {
  ServerAnswer answer;
  if (held.empty()) return answer;
  auto server = imap::uid_search_all(lease.session());
  if (!server) {
    answer.warning = fmt::format("Реконсиляция {}: UID SEARCH: {}", name, imap::imap_error_display(server.error()));
    return answer;
  }
  if (server->empty() && exists > 0) {
    answer.warning = fmt::format("Реконсиляция {}: SEARCH вернул пусто при EXISTS={} — пропускаю", name, exists);
    return answer;
  }
  answer.reconcile = true;
  answer.on_server = std::move(*server);
  auto listed = [&](int64_t uid) {
    return std::binary_search(answer.on_server.begin(), answer.on_server.end(), static_cast<uint32_t>(uid));
  };
  std::optional<int64_t> lo, hi;
  for (int64_t uid : held) {
    if (!listed(uid)) continue;
    lo = std::min(lo.value_or(uid), uid);
    hi = std::max(hi.value_or(uid), uid);
  }
  if (!lo) return answer;
  auto flags = imap::fetch_flags_step(lease.session(), static_cast<uint32_t>(*lo), static_cast<uint32_t>(*hi));
  if (!flags) {
    answer.warning = fmt::format("Реконсиляция {}: FETCH FLAGS: {}", name, imap::imap_error_display(flags.error()));
    return answer;
  }
  answer.flags.emplace();
  answer.flags->reserve(flags->size());
  for (const auto& [uid, names] : *flags) answer.flags->push_back({int64_t{uid}, flags_json(names)});
  return answer;
}

// The cache's side of the reconciliation: what the server no longer has goes, the server's flags
// come down except where a local change is on its way up. Only the messages whose flags differ from
// the cached ones are written. Failures are logged; the run goes on.
void reconcile(Database& db, int64_t account_id, const Folder& folder, std::vector<CachedFlags>& cached,
               ServerAnswer& answer) {
  const std::string& name = folder.name;
  if (!answer.reconcile) {
    if (answer.warning) logger().warn("{}", *answer.warning);
    return;
  }
  auto by_uid = [](const CachedFlags& a, const CachedFlags& b) { return a.uid < b.uid; };
  if (!std::is_sorted(cached.begin(), cached.end(), by_uid)) std::stable_sort(cached.begin(), cached.end(), by_uid);
  std::vector<int64_t> gone;
  for (const auto& m : cached) {
    if (!std::binary_search(answer.on_server.begin(), answer.on_server.end(), static_cast<uint32_t>(m.uid)))
      gone.push_back(m.id);
  }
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
  auto held = cached.begin();
  for (auto& server : *answer.flags) {
    while (held != cached.end() && held->uid < server.uid) ++held;
    if (held == cached.end()) break;
    if (held->uid != server.uid || pending.count(server.uid)) continue;  // not cached, or a local change wins
    if (held->flags != server.flags) updates.push_back(std::move(server));
  }
  for (size_t from = 0; from < updates.size(); from += kStoreChunk) {
    const size_t n = std::min(kStoreChunk, updates.size() - from);
    (void)update_flags_by_uids(db, folder.id, std::span<const UidFlags>(updates).subspan(from, n));
  }
}

// The new headers of a folder, a window at a time; returns the highest UID stored. A header the
// cache refuses is skipped (logged); a transaction that fails ends the run. Appends what was stored
// to `stored`. The rules meet each chunk's stored records in their order, once the chunk is
// committed. The folder's sync state is written once the whole window is stored and its rules ran,
// so a run that stops between leaves the window to the next run, which applies them again; without
// rules it goes in the last chunk's transaction.
Result<int64_t> store_window(Database& db, const Folder& folder, const std::vector<imap::HeaderRecord>& window,
                             FolderSyncState state, const std::vector<Rule>& rules, std::vector<CachedFlags>& stored,
                             std::vector<std::string>& warnings) {
  for (size_t from = 0; from < window.size(); from += kStoreChunk) {
    const size_t n = std::min(kStoreChunk, window.size() - from);
    const auto chunk = std::span<const imap::HeaderRecord>(window).subspan(from, n);
    const bool state_with_chunk = rules.empty() && from + n == window.size();
    const auto ids = ASTEL_TRY(store_headers(db, folder.id, chunk, state_with_chunk ? std::optional(state) : std::nullopt));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!ids[i]) {
        warnings.push_back(fmt::format("Папка {}: заголовок UID {} не сохранён: {}", folder.name, chunk[i].uid,
                                       app_error_display(ids[i].error())));
        continue;
      }
      stored.push_back({*ids[i], int64_t{chunk[i].uid}, flags_json(chunk[i].flags)});
      state.last_seen_uid = std::max<int64_t>(state.last_seen_uid, chunk[i].uid);
    }
    if (rules.empty()) continue;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (ids[i]) apply_rules(db, rules, *ids[i], chunk[i]);
    }
  }
  if (!rules.empty()) ASTEL_TRY(save_sync_progress(db, std::span(&state, 1), std::nullopt));
  return state.last_seen_uid;
}

// What a folder's pass leaves to the cache once its new headers are fetched.
struct FolderWrite {
  Folder folder;
  std::vector<imap::HeaderRecord> fetched;
  FolderSyncState state;
  std::vector<Rule> rules;
  std::future<ServerAnswer> answer;  // set by the walk
};

// Stores each folder's window and then reconciles it, one folder after another in the order of the
// walk, on threads of their own while the walk goes on with the next folders on the connection. A
// folder's writes touch only its own rows (the address book and the queue in walk order), so the
// walk's own reads of the next folder do not wait for them. The first failure stops what follows it.
class CacheWriter {
 public:
  CacheWriter(Database& db, int64_t account_id) : db_(db), account_id_(account_id) {}
  ~CacheWriter() { (void)finish(); }  // the threads use this object
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  void push(FolderWrite w) {
    // At most two windows wait in memory: the walk does not run far ahead of the cache.
    if (queued_ >= 2) (void)finish();
    if (failed_) return;
    ++queued_;
    auto previous = std::move(last_);
    last_ = std::async(std::launch::async, [this, previous = std::move(previous), w = std::move(w)]() mutable {
      Result<void> r = previous.valid() ? previous.get() : Result<void>();
      if (r) r = write(w);
      if (!r) failed_ = true;
      --queued_;
      return r;
    });
  }

  bool failed() const { return failed_; }

  // Waits for everything pushed; the first failure, if any.
  Result<void> finish() {
    if (!last_.valid()) return first_failure_;
    Result<void> r = last_.get();
    if (!r && first_failure_) first_failure_ = r;
    return first_failure_;
  }

 private:
  Result<void> write(FolderWrite& w) {
    auto before = cached_flags(db_, w.folder.id);  // the cache as the pass found it
    std::vector<CachedFlags> stored;
    if (!w.fetched.empty()) {
      std::vector<std::string> skipped;
      auto highest = store_window(db_, w.folder, w.fetched, w.state, w.rules, stored, skipped);
      for (const auto& line : skipped) logger().warn("{}", line);
      ASTEL_TRY(std::move(highest));
    }
    auto answer = w.answer.get();
    if (!before) {
      logger().warn("Реконсиляция {}: чтение кэша: {}", w.folder.name, app_error_display(before.error()));
      return {};
    }
    before->insert(before->end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
    reconcile(db_, account_id_, w.folder, *before, answer);
    return {};
  }

  Database& db_;
  const int64_t account_id_;
  std::future<Result<void>> last_;
  Result<void> first_failure_;
  std::atomic<int> queued_{0};
  std::atomic<bool> failed_{false};
};

// One folder of the walk: the server's side on the connection, the cache's side handed to
// `writer`. A folder that fetches no header but whose state changed adds the state to `unsaved`,
// which the run writes at its end in one transaction.
Step sync_folder(Database& db, PooledSession& lease, CacheWriter& writer, const Folder& folder,
                 std::vector<FolderSyncState>& unsaved) {
  const std::string& name = folder.name;
  auto info = imap::select_folder_info(lease.session(), name);
  if (!info) {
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
    logger().warn("Не удалось получить заголовки для {}: {}", name, imap::imap_error_display(fetched.error()));
    return {};
  }

  // The reconciliation asks the server about the UIDs the cache will hold, which does not depend on
  // the store; what the answers change in the cache is written after the window, from the flags the
  // writer reads before it stores.
  auto cached = cached_uids(db, folder.id);
  std::vector<int64_t> held;
  if (cached) {
    for (const auto& [id, uid] : *cached) held.push_back(uid);
    for (const auto& r : *fetched) held.push_back(r.uid);
  } else {
    logger().warn("Реконсиляция {}: чтение кэша: {}", name, app_error_display(cached.error()));
  }
  FolderSyncState state{folder.id, std::nullopt, last_seen};
  if (info->uidvalidity) state.uidvalidity = *info->uidvalidity;
  const size_t count = fetched->size();
  if (count == 0 && (state.uidvalidity != folder.uidvalidity || state.last_seen_uid != folder.last_seen_uid)) {
    unsaved.push_back(state);
  }
  std::promise<ServerAnswer> asked;
  writer.push({folder, std::move(*fetched), state, std::move(rules), asked.get_future()});
  asked.set_value(ask_server(lease, name, info->exists, held));
  logger().info("Папка {}: новых писем {}", name, count);
  return {};
}

// Everything from the lease to the end of the folder loop; the lease ends with the scope. A folder
// that broke the connection leaves the next one a new session; failing to get it ends the run.
PayloadResult<void> run_folders(const SyncServices& services, const Account& account, PooledSession lease,
                                std::vector<FolderSyncState>& unsaved) {
  auto to_payload = [](const AppError& e) { return tl::unexpected(app_error_to_payload(e)); };
  auto listed = list_folders_step(lease);
  if (!listed) {
    if (imap::is_connection_failure(listed.error())) lease.reusable = false;
    return to_payload(imap::imap_app_error(listed.error()));
  }
  auto stored = refresh_folders(services.db, account.id, *listed);
  if (!stored) return to_payload(stored.error());

  CacheWriter writer(services.db, account.id);
  // A failure of the cache met earlier in the walk is the one the run ends with.
  auto ended = [&](auto failure) -> PayloadResult<void> {
    if (auto w = writer.finish(); !w) return to_payload(w.error());
    return failure;
  };
  for (const auto& entry : *listed) {
    if (writer.failed()) break;
    auto folder = std::find_if(stored->begin(), stored->end(), [&](const Folder& f) { return f.name == entry.name; });
    if (folder == stored->end()) continue;
    if (lease.session().is_broken()) {
      return_session(std::move(lease));  // closed, and its permit free for the new one
      auto fresh = services.pools.lease_session(account.id);
      if (!fresh) return ended(tl::unexpected(std::move(fresh).error()));
      lease = std::move(*fresh);
    }
    if (auto r = sync_folder(services.db, lease, writer, *folder, unsaved); !r) return ended(to_payload(r.error()));
  }
  return ended(PayloadResult<void>{});
}

// Reached after a full run and after a skipped one.
PayloadResult<void> success_tail(const SyncServices& services, int64_t account_id) {
  emit_connection_state(services.shell, account_id, kStateOnline);
  start_idle_worker(account_id);
  tray_refresh_unread(services.db, services.shell);
  return {};
}

}  // namespace

PayloadResult<void> sync_account(const SyncServices& services, int64_t account_id, WhenSyncing when_syncing) {
  auto account = get_account(services.db, account_id);
  if (!account) return tl::unexpected(error_payload_with_message("DB_ERROR", account.error().detail));
  if (!*account) return tl::unexpected(error_payload_new("NOT_FOUND", "Аккаунт не найден"));
  const Account& a = **account;

  auto hold = when_syncing == WhenSyncing::Wait ? std::optional(SyncHold::acquire(account_id))
                                                : SyncHold::try_acquire(account_id);
  if (!hold) {
    logger().debug("Синхронизация {} уже идёт — повторный запуск пропущен", a.email);
    return success_tail(services, account_id);
  }
  logger().info("Синхронизация аккаунта {}", a.email);

  auto lease = ASTEL_TRY(services.pools.lease_session(account_id));
  // The states of the folders that stored nothing are written once, with the run's end; a run that
  // fails still keeps those it learned.
  std::vector<FolderSyncState> unsaved;
  if (auto r = run_folders(services, a, std::move(lease), unsaved); !r) {
    (void)save_sync_progress(services.db, unsaved, std::nullopt);
    return r;
  }
  if (auto r = save_sync_progress(services.db, unsaved, account_id); !r) {
    return tl::unexpected(app_error_to_payload(r.error()));
  }
  logger().info("Синхронизация аккаунта {} завершена", a.email);
  hold->release();
  return success_tail(services, account_id);
}

}  // namespace astel
