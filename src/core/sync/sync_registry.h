// The per-account synchronisation locks: one holder at a time per account. A synchronisation only
// tries the lock and skips when it is held; loading older mail waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace astel {

using SyncLock = std::shared_ptr<std::mutex>;

// The account's lock, created unlocked on first use and kept for the life of the process.
SyncLock account_sync_lock(int64_t account_id);

// Holds an account's lock; gives it back on every path (release_sync_lock or the destructor).
class SyncHold {
 public:
  SyncHold(SyncHold&& other) noexcept = default;
  SyncHold& operator=(SyncHold&& other) noexcept = default;
  ~SyncHold() { release(); }

  // Without waiting; none when another run holds it.
  static std::optional<SyncHold> try_acquire(int64_t account_id);
  // Waits until the running holder is done.
  static SyncHold acquire(int64_t account_id);

  void release();

 private:
  explicit SyncHold(SyncLock lock) : lock_(std::move(lock)) {}
  SyncLock lock_;
  std::unique_lock<std::mutex> held_;
};

inline void release_sync_lock(SyncHold& hold) { hold.release(); }

}  // namespace astel
