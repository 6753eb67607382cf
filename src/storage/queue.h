// Writing the operation queue (carried out by the engine's queue worker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

inline constexpr std::string_view kExpungeTarget = "__EXPUNGE__";

struct QueuedOp {
  int64_t account_id = 0;
  int64_t uid = 0;
  std::string source_folder;
  std::string op_type;                       // "flag", "move" or "delete"
  std::optional<std::string> imap_flag;      // flag: "\\Seen", "\\Flagged" or "\\Answered"
  std::optional<bool> flag_add;              // flag: add or remove
  std::optional<std::string> target_folder;  // move/delete: server name, or kExpungeTarget
  std::optional<int64_t> uidvalidity;        // of source_folder when queued
};

// The operation on a cached message: its account, UID, folder and the folder's UIDVALIDITY.
QueuedOp queued_op_at(const MessageLocation& at, std::string op_type);

// A pending row as the worker reads it.
struct DueOp {
  int64_t id = 0;
  QueuedOp op;
  int64_t attempts = 0;  // command errors so far
};

// One 'pending' row, due at once (attempts 0, next_attempt 0, created_at now). Checks nothing.
Result<void> enqueue_op(Database& db, const QueuedOp& op);
// The same on a connection whose lock the caller holds (inside its own step or transaction).
void enqueue_op(Connection& conn, const QueuedOp& op);

// UIDs of the account's flag changes in the folder that still wait for the server ('pending').
Result<std::unordered_set<int64_t>> pending_flag_uids(Database& db, int64_t account_id, std::string_view folder_name);
// UIDs of the account's moves and deletions out of the folder that still wait for the server: the
// cache no longer holds them, though the server does.
Result<std::unordered_set<int64_t>> pending_removal_uids(Database& db, int64_t account_id,
                                                         std::string_view folder_name);
// The pending rows whose next_attempt is now or earlier, lowest ids first, at most `limit`. A row
// waits while an earlier pending row of the same message (account, folder and UID) is not due, so
// the server meets a message's changes in the order they were made.
Result<std::vector<DueOp>> due_ops(Database& db, int64_t now, int64_t limit);
// Rows that reached the server go, in one transaction.
Result<void> delete_ops(Database& db, std::span<const int64_t> ids);
// status 'failed' for good, with the reason.
Result<void> mark_op_failed(Database& db, int64_t id, std::string_view error);
// Stays pending: attempts, when it is due again and why the last try failed.
Result<void> set_op_retry(Database& db, int64_t id, int64_t attempts, int64_t next_attempt, std::string_view error);
// Every pending row of the account due before `until` is due at `until`, so they stay in order;
// with `error`, that is why they wait. Attempts are not counted.
Result<void> hold_account_ops(Database& db, int64_t account_id, int64_t until, std::optional<std::string_view> error);

// Under one hold of the lock: the rows of accounts that no longer exist, then the failed rows
// created more than 30 days before now. Returns how many rows went; the first error stops it.
Result<int64_t> purge_op_queue(Database& db, int64_t now);

}  // namespace astel
