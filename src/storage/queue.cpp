#include "storage/queue.h"

#include "util/time.h"

namespace astel {

void enqueue_op(Connection& c, const QueuedOp& op) {
  auto st = c.prepare(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, imap_flag, flag_add, target_folder,"
      " uidvalidity, status, attempts, next_attempt, created_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', 0, 0, ?9)");
  st.bind(1, op.account_id).bind(2, op.uid).bind(3, op.source_folder).bind(4, op.op_type);
  st.bind(5, op.imap_flag).bind(6, op.flag_add).bind(7, op.target_folder).bind(8, op.uidvalidity);
  st.bind(9, unix_now());
  st.run();
}

Result<void> enqueue_op(Database& db, const QueuedOp& op) {
  return db.with([&](Connection& c) { enqueue_op(c, op); });
}

Result<std::unordered_set<int64_t>> pending_flag_uids(Database& db, int64_t account_id, std::string_view folder_name) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(
        "SELECT uid FROM op_queue WHERE account_id = ?1 AND source_folder = ?2 AND op_type = 'flag'"
        " AND status = 'pending'");
    st.bind(1, account_id).bind(2, folder_name);
    std::unordered_set<int64_t> out;
    while (st.step()) out.insert(st.i64(0));
    return out;
  });
}

Result<int64_t> purge_op_queue(Database& db, int64_t now) {
  constexpr int64_t kFailedKeptSecs = 30 * 24 * 3600;
  return db.with([&](Connection& c) {
    c.prepare("DELETE FROM op_queue WHERE account_id NOT IN (SELECT id FROM accounts)").run();
    int64_t removed = c.changes();
    c.prepare("DELETE FROM op_queue WHERE status = 'failed' AND created_at < ?1").bind(1, now - kFailedKeptSecs).run();
    return removed + c.changes();
  });
}

}  // namespace astel
