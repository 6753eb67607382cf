/*
 * Implements the per-account lease cycle. lease_session takes a first-come permit from the
 * account's pool, then pops idle sessions newest first and reuses the first one that is still
 * inside the reuse window and answers NOOP; if none qualifies, it opens a new session through the
 * opener. The permit travels inside the PooledSession. Its give_back runs from the destructor,
 * from move assignment and from return_session; it puts a reusable, unbroken session on the idle
 * list with its return time, then frees the permit. PoolRegistry's mu_ guards only the map, and
 * each pool's idle_mu guards only its idle list; no lock is held while NOOP runs or a dropped
 * connection closes.
 */
#include "core/imap/imap_pool.h"

#include <algorithm>

#include "core/imap/imap_ops.h"
#include "util/time.h"

namespace astel {

// Each caller takes a ticket and joins the queue, and it may proceed only when its ticket is at
// the front and a permit is free. A later arrival therefore cannot overtake an earlier waiter:
// with tickets 5 and 6 waiting and one release, both wake but only 5 takes the permit.
bool FifoSemaphore::acquire_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool got = cv_.wait_for(lock, limit, [&] { return waiting_.front() == ticket && permits_ > 0; });
  // The ticket is removed whether the wait succeeded or timed out, so a waiter that gave up no
  // longer blocks those behind it.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (got) --permits_;
  cv_.notify_all();  // the next in line may be first now, and may find a permit too
  return got;
}

void FifoSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++permits_;
  }
  // All waiters are woken because only the one at the front of the queue may take the permit, and
  // notifying a single thread could wake the wrong one.
  cv_.notify_all();
}

int FifoSemaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

// This permit is given back before the other's is taken. The moved-from pointer is left empty, so
// the other's destructor releases nothing.
PoolPermit& PoolPermit::operator=(PoolPermit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

// Resetting pool_ makes a second release, or the later destructor, do nothing, so each permit is
// counted back exactly once.
void PoolPermit::release() {
  if (pool_) {
    pool_->permits.release();
    pool_.reset();
  }
}

void release_pool_permit(PoolPermit& permit) { permit.release(); }

PooledSession::PooledSession(std::shared_ptr<AccountPool> pool, PoolPermit permit, imap::ImapSessionPtr session,
                             std::function<int64_t()> now)
    : pool_(std::move(pool)), permit_(std::move(permit)), session_(std::move(session)), now_(std::move(now)) {}

// give_back runs first so that the session and permit this lease already held are returned rather
// than overwritten.
PooledSession& PooledSession::operator=(PooledSession&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    permit_ = std::move(other.permit_);
    session_ = std::move(other.session_);
    now_ = std::move(other.now_);
    reusable = other.reusable;
  }
  return *this;
}

PooledSession::~PooledSession() { give_back(); }

void PooledSession::give_back() {
  if (session_ && pool_) {
    if (reusable && !session_->is_broken()) {
      int64_t at = now_ ? now_() : unix_now();
      std::lock_guard lock(pool_->idle_mu);
      pool_->idle.emplace_back(std::move(session_), at);
    }
    session_.reset();  // not reusable: the connection closes without LOGOUT
  }
  // The permit is freed only after the session is on the idle list, so a waiter woken by this
  // release can find that session.
  permit_.release();
  pool_.reset();
}

void return_session(PooledSession&& lease) { lease.give_back(); }

PoolRegistry::PoolRegistry(SessionOpener opener, PoolOptions options)
    : opener_(std::move(opener)), options_(std::move(options)) {}

int64_t PoolRegistry::now() const { return options_.now ? options_.now() : unix_now(); }

std::shared_ptr<AccountPool> PoolRegistry::pool_of(int64_t account_id) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty pointer for an unseen id, which the next line fills.
  auto& pool = pools_[account_id];
  if (!pool) pool = std::make_shared<AccountPool>();
  return pool;
}

int PoolRegistry::permits_available(int64_t account_id) {
  std::shared_ptr<AccountPool> pool;
  {
    std::lock_guard lock(mu_);
    auto it = pools_.find(account_id);
    // An account with no pool yet reports the full count without creating a pool.
    if (it == pools_.end()) return kPoolPermits;
    pool = it->second;
  }
  return pool->permits.available();
}

void PoolRegistry::remove_account_pool(int64_t account_id) {
  std::shared_ptr<AccountPool> pool;
  {
    std::lock_guard lock(mu_);
    auto it = pools_.find(account_id);
    if (it == pools_.end()) return;
    // Leases still out share this detached pool; whatever they give back lands in its idle list
    // and closes when the last of them drops the pool.
    pool = std::move(it->second);
    pools_.erase(it);
  }
  std::vector<std::pair<imap::ImapSessionPtr, int64_t>> closing;
  {
    std::lock_guard lock(pool->idle_mu);
    closing.swap(pool->idle);
  }
  // `closing` goes out of scope here, outside the lock: the connections close.
}

PayloadResult<PooledSession> PoolRegistry::lease_session(int64_t account_id, LeaseFailure* why) {
  LeaseFailure ignored;
  LeaseFailure& kind = why ? *why : ignored;
  std::shared_ptr<AccountPool> pool = pool_of(account_id);
  if (!pool->permits.acquire_for(options_.permit_wait)) {
    kind = LeaseFailure::ConnectionFailure;  // both sessions stuck on the server
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.permit_wait).count();
    return tl::unexpected(app_error_to_payload(imap::imap_app_error(imap::ImapClientError::io(
        "timed out: both sessions of the account stayed busy for " + std::to_string(secs) + " s"))));
  }
  // From here on, the permit returns itself on every early exit, including a failed open.
  PoolPermit permit(pool);

  for (;;) {
    std::pair<imap::ImapSessionPtr, int64_t> entry;
    {
      std::lock_guard lock(pool->idle_mu);
      if (pool->idle.empty()) break;
      entry = std::move(pool->idle.back());
      pool->idle.pop_back();
    }
    // With the 240-second window, a session returned at t=1000 is reused at t=1240 and dropped at
    // t=1241.
    if (now() - entry.second <= kPoolReuseWindowSecs && imap::noop_check_step(*entry.first, options_.noop_limit))
      return PooledSession(pool, std::move(permit), std::move(entry.first), options_.now);
    // Too old or not answering: dropped here, which closes it.
  }

  // On failure the opener sets kind itself.
  auto session = opener_(account_id, kind);
  if (!session) return tl::unexpected(std::move(session).error());  // the permit goes back with `permit`
  return PooledSession(pool, std::move(permit), std::move(*session), options_.now);
}

}  // namespace astel
