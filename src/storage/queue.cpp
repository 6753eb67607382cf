/*
 * Builds, stores, schedules and clears the rows of op_queue, the server changes still waiting for
 * cached messages. A change becomes a QueuedOp, often through queued_op_at from a message's
 * location, and is inserted 'pending' and due at once. The worker reads due rows with due_ops, and
 * then deletes the rows that reached the server, sets a later retry, or marks them failed.
 * hold_account_ops delays a whole account's rows. The pending_* functions tell which UIDs in a
 * folder still wait, and purge_op_queue drops orphaned rows and old failed ones.
 */
#include "storage/queue.h"

#include "storage/row_readers.h"
#include "util/time.h"

namespace astel {

// imap_flag, flag_add and target_folder are left empty for the caller to fill in for the kind of
// op.
QueuedOp queued_op_at(const MessageLocation& at, std::string op_type) {
  QueuedOp op;
  op.account_id = at.account_id;
  op.uid = at.uid;
  op.source_folder = at.folder_name;
  op.op_type = std::move(op_type);
  op.uidvalidity = at.uidvalidity;
  return op;
}

// attempts 0 and next_attempt 0 make the row due at any now of 0 or more. created_at is what
// purge_op_queue ages failed rows by.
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

namespace {

// op_types is pasted into the SQL as a list of quoted literals, and only the two wrappers below
// pass it. The set merges a UID that has several pending rows.
Result<std::unordered_set<int64_t>> pending_uids(Database& db, int64_t account_id, std::string_view folder_name,
                                                 std::string_view op_types) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(
        "SELECT uid FROM op_queue WHERE account_id = ?1 AND source_folder = ?2 AND op_type IN (" +
        std::string(op_types) + ") AND status = 'pending'");
    st.bind(1, account_id).bind(2, folder_name);
    std::unordered_set<int64_t> out;
    while (st.step()) out.insert(st.i64(0));
    return out;
  });
}

}  // namespace

Result<std::unordered_set<int64_t>> pending_flag_uids(Database& db, int64_t account_id, std::string_view folder_name) {
  return pending_uids(db, account_id, folder_name, "'flag'");
}

Result<std::unordered_set<int64_t>> pending_removal_uids(Database& db, int64_t account_id,
                                                         std::string_view folder_name) {
  // Moves and deletions both take the message out of the source folder, so they are asked for
  // together.
  return pending_uids(db, account_id, folder_name, "'move', 'delete'");
}

// The 30-day window is 2,592,000 seconds. For example, now = 3,000,000 deletes failed rows created
// before 408,000.
Result<int64_t> purge_op_queue(Database& db, int64_t now) {
  constexpr int64_t kFailedKeptSecs = 30 * 24 * 3600;
  return db.with([&](Connection& c) {
    // This count is read before the second statement runs, because changes() then reports only
    // that statement's rows.
    c.prepare("DELETE FROM op_queue WHERE account_id NOT IN (SELECT id FROM accounts)").run();
    int64_t removed = c.changes();
    c.prepare("DELETE FROM op_queue WHERE status = 'failed' AND created_at < ?1").bind(1, now - kFailedKeptSecs).run();
    return removed + c.changes();
  });
}

Result<std::vector<DueOp>> due_ops(Database& db, int64_t now, int64_t limit) {
  return db.with([&](Connection& c) {
    // Suppose ids 5 and 7 are pending for the same message, 5 is retried later than now and 7 is
    // due. Then 7 is held back until 5 is due. An earlier row that is due is returned itself, and
    // ORDER BY id puts it first.
    auto st = c.prepare(
        "SELECT id, account_id, uid, source_folder, op_type, imap_flag, flag_add, target_folder, attempts, uidvalidity"
        " FROM op_queue q WHERE status = 'pending' AND next_attempt <= ?1"
        " AND NOT EXISTS (SELECT 1 FROM op_queue e WHERE e.status = 'pending' AND e.next_attempt > ?1"
        " AND e.id < q.id AND e.account_id = q.account_id AND e.source_folder = q.source_folder AND e.uid = q.uid)"
        " ORDER BY id LIMIT ?2");
    st.bind(1, now).bind(2, limit);
    // The indices follow the SELECT list above, so a column added there must be read here at the
    // same position.
    return read_all(st, [](const Statement& r) {
      DueOp d;
      d.id = r.i64(0);
      d.op.account_id = r.i64(1);
      d.op.uid = r.i64(2);
      d.op.source_folder = r.text(3);
      d.op.op_type = r.text(4);
      d.op.imap_flag = r.opt_text(5);
      d.op.flag_add = r.opt_boolean(6);
      d.op.target_folder = r.opt_text(7);
      d.attempts = r.i64(8);
      d.op.uidvalidity = r.opt_i64(9);
      return d;
    });
  });
}

// An empty span returns without taking the lock. Each id gets its own DELETE inside
// db.transaction, and an id with no row deletes nothing.
Result<void> delete_ops(Database& db, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  return db.transaction([&](Connection& c) {
    for (int64_t id : ids) c.prepare("DELETE FROM op_queue WHERE id = ?1").bind(1, id).run();
  });
}

Result<void> mark_op_failed(Database& db, int64_t id, std::string_view error) {
  return db.with([&](Connection& c) {
    // Once a row is no longer 'pending', due_ops and pending_* skip it. purge_op_queue removes it
    // 30 days after created_at, not after this call.
    c.prepare("UPDATE op_queue SET status = 'failed', last_error = ?2 WHERE id = ?1").bind(1, id).bind(2, error).run();
  });
}

// attempts is stored as given, so the caller works out the new count.
Result<void> set_op_retry(Database& db, int64_t id, int64_t attempts, int64_t next_attempt, std::string_view error) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE op_queue SET attempts = ?2, next_attempt = ?3, last_error = ?4 WHERE id = ?1")
        .bind(1, id)
        .bind(2, attempts)
        .bind(3, next_attempt)
        .bind(4, error)
        .run();
  });
}

// Only rows due before until move. With until 1000, a row at 0 becomes 1000 and a row at 1200
// stays. When error is absent, COALESCE keeps the old last_error.
Result<void> hold_account_ops(Database& db, int64_t account_id, int64_t until, std::optional<std::string_view> error) {
  return db.with([&](Connection& c) {
    c.prepare(
         "UPDATE op_queue SET next_attempt = ?2, last_error = COALESCE(?3, last_error)"
         " WHERE account_id = ?1 AND status = 'pending' AND next_attempt < ?2")
        .bind(1, account_id)
        .bind(2, until)
        .bind(3, error)
        .run();
  });
}

}  // namespace astel
