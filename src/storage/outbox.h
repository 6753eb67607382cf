// The outbox table: messages compose_send queued and the outbox worker delivers. Each function
// holds the lock for its one statement; database failures are AppError::database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace astel {

// A new 'queued' row; raw is the outgoing record's JSON, stored as a BLOB. Returns its id.
Result<int64_t> insert_outbox_row(Database& db, int64_t account_id, std::string_view raw, int64_t send_after,
                                  int64_t created_at);
// queued -> cancelled; false when the row is not (or no longer) queued.
Result<bool> cancel_queued_outbox_row(Database& db, int64_t id);

struct DueOutboxRow {
  int64_t id = 0;
  int64_t account_id = 0;
  int64_t attempts = 0;                   // tries that met a fault that may pass
  std::optional<int64_t> first_failed_at; // when the first of them failed
  bool operator==(const DueOutboxRow&) const = default;
};
// Queued rows with send_after <= now, lowest ids first, at most limit. Their raw forms are read one
// at a time with outbox_raw_form, so a backlog of large messages is never in memory at once.
Result<std::vector<DueOutboxRow>> due_outbox_rows(Database& db, int64_t now, int64_t limit);
// queued -> sending; false when the row is not queued any more (cancelled since it was read).
Result<bool> claim_outbox_row(Database& db, int64_t id);
// The row's raw_mime bytes; absent when there is no such row.
Result<std::optional<std::string>> outbox_raw_form(Database& db, int64_t id);
// status and error of one row.
Result<void> set_outbox_status(Database& db, int64_t id, std::string_view status,
                               const std::optional<std::string>& error);
// sending -> queued for another try at send_after: one more attempt, the error kept, and the time
// of the first failure set when it has none.
Result<void> requeue_outbox_row(Database& db, int64_t id, int64_t send_after, std::string_view error,
                                int64_t failed_at);
// The raw form of a row that ended 'failed'; absent for any other row.
Result<std::optional<std::string>> failed_outbox_raw_form(Database& db, int64_t id);
// Every 'sending' row back to 'queued'; returns how many.
Result<int64_t> requeue_sending_outbox_rows(Database& db);

}  // namespace astel
