#include "core/sync/sync_registry.h"

#include <map>

namespace astel {

SyncLock account_sync_lock(int64_t account_id) {
  // Never destroyed: runs on worker threads may outlive static destruction at exit.
  static auto* mu = new std::mutex;
  static auto* locks = new std::map<int64_t, SyncLock>;
  std::lock_guard guard(*mu);
  auto& slot = (*locks)[account_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<SyncHold> SyncHold::try_acquire(int64_t account_id) {
  SyncHold hold(account_sync_lock(account_id));
  hold.held_ = std::unique_lock<std::mutex>(*hold.lock_, std::try_to_lock);
  if (!hold.held_.owns_lock()) return std::nullopt;
  return hold;
}

SyncHold SyncHold::acquire(int64_t account_id) {
  SyncHold hold(account_sync_lock(account_id));
  hold.held_ = std::unique_lock<std::mutex>(*hold.lock_);
  return hold;
}

void SyncHold::release() {
  if (held_.owns_lock()) held_.unlock();
  held_ = {};
  lock_.reset();
}

}  // namespace astel
