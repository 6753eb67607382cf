// The operation queue's throughput: 1,000 queued flag changes of one account carried out against
// Dovecot with no pause between cycles, beside a bare client sending the same SELECT and UID STORE
// per change on one connection, in the same run; then the wall time with the real 3 s pause.
//
//   bench_op_queue            (needs dovecot; runs in a temporary folder; about a minute)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands/accounts.h"
#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "core/sync/op_queue.h"
#include "peers/dovecot_peer.h"
#include "storage/database.h"
#include "storage/queue.h"
#include "support/memory_secret_store.h"

using namespace astel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 1000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int64_t pending(Database& db) {
  return db.with([](Connection& c) {
             auto st = c.prepare("SELECT COUNT(*) FROM op_queue WHERE status = 'pending'");
             st.step_row();
             return st.i64(0);
           })
      .value();
}

void queue_flags(Database& db, int64_t account, const std::vector<uint32_t>& uids, const char* flag, bool add) {
  for (uint32_t uid : uids) {
    QueuedOp op{account, uid, "INBOX", "flag", std::string(flag), add, std::nullopt, std::nullopt};
    (void)enqueue_op(db, op);
  }
}

}  // namespace

int main() {
  test::DovecotPeer dv;
  const std::string user = "bench@example.test";
  dv.add_user(user, "pw");
  std::vector<std::string> raws;
  for (int i = 1; i <= kRows; ++i)
    raws.push_back("From: s" + std::to_string(i) + "@example.test\r\nSubject: n " + std::to_string(i) + "\r\n\r\nbody\r\n");
  dv.inject_bulk(user, "INBOX", raws);
  const auto uids = dv.uids(user, "INBOX");
  test::TempDir dir{"astel-bench-queue"};
  auto db = std::move(init_database(dir.path).value());
  test::MemorySecretStore secrets;
  auto acc = accounts_add_password(*db, secrets, {user, std::nullopt, "other", dv.host(), dv.port(), dv.host(), 465, "pw"});
  PoolRegistry pools(account_session_opener({db.get(), &secrets, nullptr, dv.tls_settings()}));

  // Bare: the same two commands per change on one connection, nothing stored.
  auto bare = std::move(imap::connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "pw").value());
  auto t0 = Clock::now();
  for (uint32_t uid : uids) {
    if (!imap::select_folder_info(*bare, "INBOX") || !imap::uid_store_flag_step(*bare, uid, '+', "\\Seen"))
      std::printf("bare client failed at UID %u\n", uid);
  }
  const double bare_ms = ms_since(t0);

  // The worker, cycle after cycle with no pause.
  queue_flags(*db, acc->id, uids, "\\Flagged", true);
  OpQueueWorker worker(OpQueueServices{db.get(), &pools, nullptr, std::chrono::milliseconds(0), {}});
  int cycles = 0;
  t0 = Clock::now();
  while (pending(*db) > 0 && cycles < 10 * kRows / static_cast<int>(kOpRowsPerCycle)) {
    worker.run_cycle();
    ++cycles;
  }
  const double queue_ms = ms_since(t0);
  const bool all_flagged = dv.flags(user, "INBOX", uids.front()).find("\\Flagged") != std::string::npos &&
                           dv.flags(user, "INBOX", uids.back()).find("\\Flagged") != std::string::npos;

  std::printf("%d flag changes of one account (SELECT + UID STORE each)\n", kRows);
  std::printf("  bare client            %8.1f ms  %6.2f ms/change\n", bare_ms, bare_ms / kRows);
  std::printf("  queue, no pause        %8.1f ms  %6.2f ms/change  %d cycles  ratio %.2f (target <= 1.5)%s\n",
              queue_ms, queue_ms / kRows, cycles, queue_ms / bare_ms, all_flagged ? "" : "  NOT APPLIED");

  // The program's worker as it runs: 3 s before each cycle of at most 50 rows.
  queue_flags(*db, acc->id, uids, "\\Flagged", false);
  std::atomic<bool> stop{false};
  OpQueueWorker paced(OpQueueServices{db.get(), &pools, nullptr, kOpQueuePause, {}});
  t0 = Clock::now();
  std::thread runner([&] { paced.run(stop); });
  while (pending(*db) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double paced_ms = ms_since(t0);
  stop = true;
  runner.join();
  std::printf("  queue, 3 s pause       %8.1f ms  (%d cycles of %lld rows)\n", paced_ms,
              kRows / static_cast<int>(kOpRowsPerCycle), static_cast<long long>(kOpRowsPerCycle));
  return 0;
}
