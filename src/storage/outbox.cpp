/*
 * Stores outgoing messages in the outbox table and moves each row through its states. A row starts
 * 'queued'. The worker lists due rows without their bodies, claims each one with a conditional
 * update to 'sending', and then reads its raw form by id. After a fault that may pass, the row
 * goes back to 'queued' with a later send_after; otherwise set_outbox_status records how it ended.
 * Cancelling and claiming both require status 'queued', so only the first of the two to run on a
 * row changes it.
 */
#include "storage/outbox.h"

namespace astel {

Result<int64_t> insert_outbox_row(Database& db, int64_t account_id, std::string_view raw, int64_t send_after,
                                  int64_t created_at) {
  return db.with([&](Connection& c) {
    c.prepare(
         "INSERT INTO outbox (account_id, raw_mime, send_after, status, created_at) "
         "VALUES (?1, ?2, ?3, 'queued', ?4)")
        .bind(1, account_id)
        .bind_blob(2, raw)
        .bind(3, send_after)
        .bind(4, created_at)
        .run();
    // The id is read inside the same db.with call as the insert, so no other statement on this
    // connection can replace it in between.
    return c.last_insert_rowid();
  });
}

Result<bool> cancel_queued_outbox_row(Database& db, int64_t id) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE outbox SET status = 'cancelled' WHERE id = ?1 AND status = 'queued'").bind(1, id).run();
    // changes() counts only this UPDATE's rows, so the result is false both for an unknown id and
    // for a row already claimed, sent or cancelled.
    return c.changes() > 0;
  });
}

Result<std::vector<DueOutboxRow>> due_outbox_rows(Database& db, int64_t now, int64_t limit) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(
        "SELECT id, account_id, attempts, first_failed_at FROM outbox\n"
        "WHERE status = 'queued' AND send_after <= ?1 ORDER BY id LIMIT ?2");
    st.bind(1, now).bind(2, limit);
    // first_failed_at stays NULL until a try fails, hence opt_i64. raw_mime is left out of this
    // query on purpose.
    std::vector<DueOutboxRow> out;
    while (st.step()) out.push_back({st.i64(0), st.i64(1), st.i64(2), st.opt_i64(3)});
    return out;
  });
}

Result<bool> claim_outbox_row(Database& db, int64_t id) {
  return db.with([&](Connection& c) {
    // This uses the same 'queued' guard as cancelling, so a row cancelled after due_outbox_rows
    // read it is not sent.
    c.prepare("UPDATE outbox SET status = 'sending' WHERE id = ?1 AND status = 'queued'").bind(1, id).run();
    return c.changes() > 0;
  });
}

Result<std::optional<std::string>> outbox_raw_form(Database& db, int64_t id) {
  return db.with([&](Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT raw_mime FROM outbox WHERE id = ?1");
    st.bind(1, id);
    // A missing row gives an empty optional, not an error.
    if (!st.step()) return std::nullopt;
    return st.blob(0);
  });
}

Result<void> set_outbox_status(Database& db, int64_t id, std::string_view status,
                               const std::optional<std::string>& error) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE outbox SET status = ?2, error = ?3 WHERE id = ?1").bind(1, id).bind(2, status).bind(3, error).run();
  });
}

Result<void> requeue_outbox_row(Database& db, int64_t id, int64_t send_after, std::string_view error,
                                int64_t failed_at) {
  return db.with([&](Connection& c) {
    // The 'sending' guard keeps this from reviving a row that was not claimed. COALESCE keeps the
    // earliest failure: a first failure at 100 stores 100, and a second at 400 leaves it at 100.
    c.prepare(
         "UPDATE outbox SET status = 'queued', send_after = ?2, error = ?3, attempts = attempts + 1, "
         "first_failed_at = COALESCE(first_failed_at, ?4) WHERE id = ?1 AND status = 'sending'")
        .bind(1, id)
        .bind(2, send_after)
        .bind(3, error)
        .bind(4, failed_at)
        .run();
  });
}

Result<std::optional<std::string>> failed_outbox_raw_form(Database& db, int64_t id) {
  return db.with([&](Connection& c) -> std::optional<std::string> {
    // This reads the same bytes as outbox_raw_form, but the status test yields nothing for rows in
    // any other state.
    auto st = c.prepare("SELECT raw_mime FROM outbox WHERE id = ?1 AND status = 'failed'");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return st.blob(0);
  });
}

Result<int64_t> requeue_sending_outbox_rows(Database& db) {
  return db.with([](Connection& c) {
    // changes() is the number of rows moved back.
    c.prepare("UPDATE outbox SET status = 'queued' WHERE status = 'sending'").run();
    return c.changes();
  });
}

}  // namespace astel
