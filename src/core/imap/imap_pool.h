// Per-account pools of authenticated IMAP sessions. At most two sessions of an account are leased
// at once (waiters are served first come, first served, for at most kPoolPermitWait); a returned
// session is reused when it was last used 240 seconds ago or less and still answers NOOP within
// kPoolNoopLimit, newest first. A broken session (a time-out included) is never pooled.
// New sessions come from the SessionOpener the start-up wiring gives (it knows accounts,
// credentials and tokens; the pool does not).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/imap/imap_client.h"
#include "models/error.h"

namespace astel {

inline constexpr int kPoolPermits = 2;
inline constexpr int64_t kPoolReuseWindowSecs = 240;
// Both leases of an account held this long means they are stuck on a server; the third gives up.
inline constexpr std::chrono::seconds kPoolPermitWait{30};
// An idle session that does not answer NOOP this fast is not worth keeping.
inline constexpr std::chrono::seconds kPoolNoopLimit{10};

// A counting semaphore that hands out permits in the order of the requests.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(int permits) : permits_(permits) {}
  // Waits at most `limit` for a permit; false when none came in time (the place in line is given up).
  bool acquire_for(std::chrono::milliseconds limit);
  void release();
  int available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int permits_;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> waiting_;  // tickets in arrival order
};

struct AccountPool {
  FifoSemaphore permits{kPoolPermits};
  std::mutex idle_mu;
  std::vector<std::pair<imap::ImapSessionPtr, int64_t>> idle;  // (session, last used); newest at the end
};

// One permit of a pool, given back when destroyed unless released before.
class PoolPermit {
 public:
  PoolPermit() = default;
  explicit PoolPermit(std::shared_ptr<AccountPool> pool) : pool_(std::move(pool)) {}
  PoolPermit(PoolPermit&& other) noexcept : pool_(std::move(other.pool_)) {}
  PoolPermit& operator=(PoolPermit&& other) noexcept;
  ~PoolPermit() { release(); }
  void release();

 private:
  std::shared_ptr<AccountPool> pool_;
};
void release_pool_permit(PoolPermit& permit);

// A leased session. Going out of scope returns it (return_session) on every path.
class PooledSession {
 public:
  PooledSession(std::shared_ptr<AccountPool> pool, PoolPermit permit, imap::ImapSessionPtr session,
                std::function<int64_t()> now);
  PooledSession(PooledSession&&) noexcept = default;
  PooledSession& operator=(PooledSession&& other) noexcept;
  ~PooledSession();

  imap::ImapSession& session() { return *session_; }
  imap::ImapSession* operator->() { return session_.get(); }
  const imap::ImapSessionPtr& shared() const { return session_; }
  // Set false after a connection-type failure: the session is then closed, not pooled.
  bool reusable = true;

 private:
  friend void return_session(PooledSession&& lease);
  void give_back();

  std::shared_ptr<AccountPool> pool_;
  PoolPermit permit_;
  imap::ImapSessionPtr session_;
  std::function<int64_t()> now_;
};

// Ends the lease now (also done by the destructor).
void return_session(PooledSession&& lease);

// Why a lease failed, for the workers that answer each differently: the server or the credential
// store refused the account's credentials (the user must sign in again), the server or the token
// service could not be reached (it may pass), or anything else.
enum class LeaseFailure { CredentialsRefused, ConnectionFailure, Other };

// Opens and authenticates a new session of the account; a failure comes converted (and logged)
// as the ErrorPayload of its AppError, and its kind in `why`.
using SessionOpener = std::function<PayloadResult<imap::ImapSessionPtr>(int64_t account_id, LeaseFailure& why)>;

// Tests inject the clock and shorter waits.
struct PoolOptions {
  std::function<int64_t()> now;  // UTC Unix seconds; empty: the system clock
  std::chrono::milliseconds permit_wait = kPoolPermitWait;
  std::chrono::milliseconds noop_limit = kPoolNoopLimit;
};

// The process-wide map of account id to pool; pools are created on first lease.
class PoolRegistry {
 public:
  explicit PoolRegistry(SessionOpener opener, PoolOptions options = {});

  // Failures come converted (and logged) as the ErrorPayload of their AppError, and their kind
  // in *why when given. Blocks for at most the permit wait, the NOOP checks and the opening of a
  // session (each bounded).
  PayloadResult<PooledSession> lease_session(int64_t account_id, LeaseFailure* why = nullptr);
  // Drops the account's pool and closes its idle sessions; leased ones are closed when given back.
  void remove_account_pool(int64_t account_id);
  // Free permits of the account's pool (2 when it has none yet).
  int permits_available(int64_t account_id);

 private:
  std::shared_ptr<AccountPool> pool_of(int64_t account_id);
  int64_t now() const;

  SessionOpener opener_;
  PoolOptions options_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<AccountPool>> pools_;
};

inline PayloadResult<PooledSession> lease_session(PoolRegistry& pools, int64_t account_id,
                                                  LeaseFailure* why = nullptr) {
  return pools.lease_session(account_id, why);
}
inline void remove_account_pool(PoolRegistry& pools, int64_t account_id) { pools.remove_account_pool(account_id); }

}  // namespace astel
