// The operation-queue worker: carries the queued changes (flags, moves, deletions) to the IMAP
// servers on a thread of its own, row by row in id order, with back-off, and reports each
// account's connection state with "account:connection_state".
//
// Only command errors (the server answered NO or BAD, or an answer it sent did not parse, did not
// fit the reader's bounds or came out of step) count towards the limit of kOpAttemptLimit; a lease
// or connection failure leaves the row pending for as long as the server stays away, so no time
// offline loses a change. A refused change shows the account online, since the server answered;
// its text names the folders decoded from modified UTF-7. A move or delete that
// fails for good puts the message's header back into the cache from its source folder. Each change
// that fails for good is told to the page with "ops:failed" once a run of the account, on a thread
// of its own, has brought the cache back in step with the server.
//
// The server meets the changes of one message in the order they were made. A lease or connection
// failure is the account's: all its pending rows wait out one back-off together, and rows queued
// meanwhile wait with them. A command error backs off its own row only, and the later rows of the
// same message (account, folder, UID) wait behind it (storage/queue's due_ops).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/imap/imap_client.h"
#include "storage/queue.h"

namespace astel {

class Database;
class PoolRegistry;
class PooledSession;
class ShellPort;

inline constexpr std::chrono::milliseconds kOpQueuePause{3000};  // after each cycle
inline constexpr int64_t kOpRowsPerCycle = 50;
inline constexpr int64_t kOpAttemptLimit = 8;  // the 8th command error fails the row for good

// Seconds before the next try after the n-th failure in a row (n >= 1): 2, 4, 8, 16, 32, 64, then 64.
int64_t op_backoff_secs(int64_t failures);

struct OpOutcome {
  enum class Kind { Done, Terminal, CommandError, ConnectionError };
  Kind kind = Kind::Done;
  std::string text;  // what failed, for last_error and the log
  bool close_session = false;  // CommandError: the answer left the session unusable
};

// ConnectionError when the network failed (I/O, TLS, time-outs, the server gone); CommandError for
// the rest: NO, BAD, an answer that did not parse, refused input, and answers over the reader's
// bounds or out of step, which also close the session. The text is the error's display text.
OpOutcome classify_op_error(const imap::ImapClientError& error);

struct OpQueueServices {
  Database* db = nullptr;
  PoolRegistry* pools = nullptr;
  ShellPort* shell = nullptr;               // none: no events
  std::chrono::milliseconds pause = kOpQueuePause;
  std::function<int64_t()> now;             // Unix seconds; empty: the system clock
};

class OpQueueWorker {
 public:
  explicit OpQueueWorker(OpQueueServices services);

  // The start step: the rows of removed accounts and failed rows older than 30 days go.
  void start();
  // One cycle without its pause: at most kOpRowsPerCycle due rows, grouped by account in
  // ascending id, each group on one lease. Blocks for the IMAP exchanges (each bounded).
  void run_cycle();
  // start, then pause and cycle until stop is set.
  void run(const std::atomic<bool>& stop);

 private:
  int64_t now() const;
  void run_group(int64_t account_id, const std::vector<DueOp>& rows, int64_t now);
  OpOutcome carry_out(PooledSession& lease, const DueOp& row);
  void command_failed(PooledSession& lease, const DueOp& row, int64_t now, const std::string& text);
  void unreachable(int64_t account_id, int64_t now, const std::string& text, bool credentials_refused);
  void failed_for_good(PooledSession* lease, const DueOp& row, const std::string& text);
  void resync_and_tell(int64_t account_id);

  struct Refused {
    QueuedOp op;
    std::string text;
  };

  struct Unreachable {
    int64_t failures = 0;  // lease and connection failures in a row: they set the back-off
    int64_t until = 0;     // the account's rows wait until then
  };

  OpQueueServices services_;
  // Accounts whose server was not reached, since the worker started.
  std::unordered_map<int64_t, Unreachable> unreachable_;
  // The changes of the group being run that failed for good.
  std::vector<Refused> refused_;
  // The runs after such failures; the worker's end waits for them.
  std::vector<std::future<void>> resyncs_;
};

// The program's worker: start, then cycles for ever. Never returns.
[[noreturn]] void op_queue_worker(OpQueueServices services);

}  // namespace astel
