#include "core/sync/op_queue.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/imap/mailbox_name.h"
#include "core/sync/sync.h"
#include "events/events.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/queue.h"
#include "util/log.h"
#include "util/time.h"

namespace astel {
namespace {

spdlog::logger& logger() { return log::module("astel_lib::core::op_queue"); }

using Kind = OpOutcome::Kind;

OpOutcome done() { return {Kind::Done, {}}; }
OpOutcome terminal(std::string text) { return {Kind::Terminal, std::move(text)}; }

OpOutcome outcome_of(const imap::ImapResult<void>& r) { return r ? done() : classify_op_error(r.error()); }

bool removes_message(const QueuedOp& op) { return op.op_type == "move" || op.op_type == "delete"; }

// The message the row named as the cache holds it now; none when it is gone, or when its folder's
// UIDVALIDITY moved on, so that the UID may name another message.
std::optional<int64_t> cached_message(Database& db, const QueuedOp& op) {
  auto folder = folder_by_name(db, op.account_id, op.source_folder);
  if (!folder || !*folder) return std::nullopt;
  if (op.uidvalidity && (*folder)->uidvalidity != op.uidvalidity) return std::nullopt;
  auto id = message_id_by_uid(db, (*folder)->id, op.uid);
  return id ? *id : std::nullopt;
}

// The text of a change as people read it: the folders it names, in the server's words too, decoded
// from the modified UTF-7 they are kept and sent in.
std::string with_folder_names_decoded(std::string text, const QueuedOp& op) {
  std::vector<std::string_view> names{op.source_folder};
  if (op.target_folder) names.push_back(*op.target_folder);
  // A longer name first: it may hold the other (a subfolder).
  std::sort(names.begin(), names.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (std::string_view name : names) {
    const std::string decoded = imap::decode_mailbox_name(name);
    if (name.empty() || decoded == name) continue;
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + decoded.size())) {
      text.replace(at, name.size(), decoded);
    }
  }
  return text;
}

}  // namespace

int64_t op_backoff_secs(int64_t failures) {
  const int64_t exponent = std::clamp<int64_t>(failures, 1, 6);
  return std::min<int64_t>(int64_t{1} << exponent, 300);
}

OpOutcome classify_op_error(const imap::ImapClientError& error) {
  using imap::ImapError;
  OpOutcome out{Kind::CommandError, imap::imap_error_display(error)};
  if (!imap::is_connection_failure(error)) return out;
  // A server that answers out of step or beyond bounds is there: retrying it for ever would never
  // end, so such an answer counts as the row's failure, though the session cannot go on.
  const bool network = error.variant != imap::ImapClientError::Variant::Imap ||
                       error.imap.kind == ImapError::Kind::Io || error.imap.kind == ImapError::Kind::ConnectionLost;
  if (network) {
    out.kind = Kind::ConnectionError;
  } else {
    out.close_session = true;
  }
  return out;
}

OpQueueWorker::OpQueueWorker(OpQueueServices services) : services_(std::move(services)) {}

int64_t OpQueueWorker::now() const { return services_.now ? services_.now() : unix_now(); }

void OpQueueWorker::start() {
  auto purged = purge_op_queue(*services_.db, now());
  if (!purged) {
    logger().warn("Очередь операций: уборка не удалась: {}", app_error_display(purged.error()));
  } else if (*purged > 0) {
    logger().info("Очередь операций: убрано устаревших записей: {}", *purged);
  }
}

void OpQueueWorker::run_cycle() {
  const int64_t at = now();
  auto due = due_ops(*services_.db, at, kOpRowsPerCycle);
  if (!due) {
    logger().warn("Очередь операций: чтение не удалось: {}", app_error_display(due.error()));
    return;
  }
  std::map<int64_t, std::vector<DueOp>> groups;  // ascending account id; rows keep their id order
  for (auto& row : *due) groups[row.op.account_id].push_back(std::move(row));
  std::erase_if(resyncs_, [](const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  for (const auto& [account_id, rows] : groups) {
    const auto away = unreachable_.find(account_id);
    if (away != unreachable_.end() && away->second.until > at) {
      // Queued while the account waits: these wait with its other rows, behind them.
      (void)hold_account_ops(*services_.db, account_id, away->second.until, std::nullopt);
      continue;
    }
    run_group(account_id, rows, at);  // its lease is back in the pool
    if (!refused_.empty()) resync_and_tell(account_id);
  }
}

void OpQueueWorker::run(const std::atomic<bool>& stop) {
  start();
  while (!stop.load()) {
    // Sleep in small steps so a stop request is seen soon.
    const auto until = std::chrono::steady_clock::now() + services_.pause;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    if (stop.load()) break;
    try {
      run_cycle();
    } catch (const std::exception& e) {
      logger().warn("Очередь операций: чтение не удалось: {}", e.what());
    }
  }
}

void OpQueueWorker::run_group(int64_t account_id, const std::vector<DueOp>& rows, int64_t at) {
  LeaseFailure why = LeaseFailure::Other;
  auto lease = lease_session(*services_.pools, account_id, &why);
  if (!lease) {
    // Nothing reached the server: every row waits, however long that takes.
    unreachable(account_id, at, lease.error().message, why == LeaseFailure::CredentialsRefused);
    return;
  }
  // The group's done rows go in one commit, not one each: a row left behind by a crash before it
  // runs again and changes nothing new (the flag is set, the UID has left its folder).
  std::vector<int64_t> done_ids;
  // Messages whose change the server refused in this cycle: their later changes wait behind it.
  std::set<std::pair<std::string_view, int64_t>> refused;
  for (const auto& row : rows) {
    if (refused.count({row.op.source_folder, row.op.uid})) continue;
    OpOutcome outcome = carry_out(*lease, row);
    outcome.text = with_folder_names_decoded(std::move(outcome.text), row.op);
    if (outcome.kind != Kind::ConnectionError) unreachable_.erase(account_id);
    switch (outcome.kind) {
      case Kind::Done:
        done_ids.push_back(row.id);
        emit_connection_state(services_.shell, account_id, kStateOnline);
        break;
      case Kind::Terminal:
        failed_for_good(&*lease, row, outcome.text);
        break;
      case Kind::CommandError:
        command_failed(*lease, row, at, outcome.text);
        refused.insert({row.op.source_folder, row.op.uid});
        if (outcome.close_session) {
          lease->reusable = false;
          (void)delete_ops(*services_.db, done_ids);
          return;  // the rest of the group waits for the next cycle and a new session
        }
        break;
      case Kind::ConnectionError:
        lease->reusable = false;
        (void)delete_ops(*services_.db, done_ids);
        unreachable(account_id, at, outcome.text, false);  // the rest of the group waits with this row
        return;
    }
  }
  (void)delete_ops(*services_.db, done_ids);
}

OpOutcome OpQueueWorker::carry_out(PooledSession& lease, const DueOp& row) {
  const QueuedOp& op = row.op;
  if (op.uid < 1 || op.uid > std::numeric_limits<uint32_t>::max())
    return terminal(fmt::format("UID {} вне диапазона", op.uid));
  const auto uid = static_cast<uint32_t>(op.uid);
  auto& session = lease.session();

  auto info = imap::select_folder_info(session, op.source_folder);
  if (!info) return classify_op_error(info.error());
  // A folder whose UIDVALIDITY moved on, or that the server no longer states, may hold another
  // message under this UID.
  if (op.uidvalidity && (!info->uidvalidity || int64_t{*info->uidvalidity} != *op.uidvalidity)) {
    return terminal(fmt::format(
        "UIDVALIDITY папки «{}» изменился ({} → {}): UID {} адресует другое письмо, операция отменена",
        op.source_folder, *op.uidvalidity, info->uidvalidity ? std::to_string(*info->uidvalidity) : "нет", uid));
  }

  if (op.op_type == "flag") {
    const char sign = op.flag_add.value_or(true) ? '+' : '-';
    return outcome_of(imap::uid_store_flag_step(session, uid, sign, op.imap_flag.value_or("\\Seen")));
  }
  if (op.op_type == "move") {
    if (!op.target_folder) return terminal("нет целевой папки");
    return outcome_of(imap::uid_move(session, uid, *op.target_folder));
  }
  if (op.op_type == "delete") {
    if (!op.target_folder || *op.target_folder == kExpungeTarget) return outcome_of(imap::uid_expunge_step(session, uid));
    return outcome_of(imap::uid_move(session, uid, *op.target_folder));
  }
  logger().warn("Неизвестный тип операции: {}", op.op_type);
  return done();
}

void OpQueueWorker::command_failed(PooledSession& lease, const DueOp& row, int64_t at, const std::string& text) {
  const int64_t attempts = row.attempts + 1;
  if (attempts >= kOpAttemptLimit) {
    failed_for_good(&lease, row, text);
    return;
  }
  (void)set_op_retry(*services_.db, row.id, attempts, at + op_backoff_secs(attempts), text);
  // The server answered: the account is reachable, whatever it made of the change.
  emit_connection_state(services_.shell, row.op.account_id, kStateOnline);
}

void OpQueueWorker::unreachable(int64_t account_id, int64_t at, const std::string& text, bool credentials_refused) {
  auto& away = unreachable_[account_id];
  away.until = at + op_backoff_secs(++away.failures);
  (void)hold_account_ops(*services_.db, account_id, away.until, text);
  emit_connection_state(services_.shell, account_id, credentials_refused ? kStateReauth : kStateOffline);
}

void OpQueueWorker::failed_for_good(PooledSession* lease, const DueOp& row, const std::string& text) {
  (void)mark_op_failed(*services_.db, row.id, text);
  logger().warn("Операция {} провалена окончательно: {}", row.id, text);
  refused_.push_back({row.op, text});
  if (lease == nullptr || !removes_message(row.op)) return;
  if (row.op.uid < 1 || row.op.uid > std::numeric_limits<uint32_t>::max()) return;

  // The change left the cache at once; the server still holds the message, and later syncs fetch
  // only above the folder's last seen UID, so its header is put back from the source folder.
  const QueuedOp& op = row.op;
  auto folder = folder_by_name(*services_.db, op.account_id, op.source_folder);
  if (!folder || !*folder) return;
  auto info = imap::select_folder_info(lease->session(), op.source_folder);
  if (!info) {
    if (imap::is_connection_failure(info.error())) lease->reusable = false;
    return;
  }
  const auto validity = info->uidvalidity ? std::optional<int64_t>(*info->uidvalidity) : std::nullopt;
  if (!validity || (*folder)->uidvalidity != validity || (op.uidvalidity && op.uidvalidity != validity)) return;
  auto records = imap::fetch_headers_by_uids(lease->session(), {static_cast<uint32_t>(op.uid)});
  if (!records) {
    if (imap::is_connection_failure(records.error())) lease->reusable = false;
    return;
  }
  for (const auto& record : *records)
    if (int64_t{record.uid} == op.uid) (void)store_header(*services_.db, (*folder)->id, record);
}

// The user saw the change made; the cache follows the server again (the message back where the
// server keeps it, the server's flags), and only then is the page told, so what it reloads is right.
// The run waits for one already going, which may have passed the folder before the failure; it
// runs beside the worker, so the next rows do not wait for it.
void OpQueueWorker::resync_and_tell(int64_t account_id) {
  resyncs_.push_back(std::async(std::launch::async, [services = services_, account_id, refused = std::move(refused_)] {
    try {
      (void)sync_account(SyncServices{*services.db, *services.pools, services.shell}, account_id, WhenSyncing::Wait);
    } catch (const std::exception& e) {
      logger().warn("Очередь операций: синхронизация после отказа не удалась: {}", e.what());
    }
    for (const auto& r : refused)
      emit_ops_failed(services.shell, account_id, cached_message(*services.db, r.op), r.op.op_type, r.text);
  }));
  refused_.clear();
}

void op_queue_worker(OpQueueServices services) {
  static const std::atomic<bool> never{false};
  OpQueueWorker worker(std::move(services));
  for (;;) worker.run(never);
}

}  // namespace astel
