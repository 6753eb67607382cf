// A SecretStore in memory for tests of modules that read or write credentials.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/signin/secret_store.h"

namespace astel::test {

// Keeps credentials in a map guarded by one mutex, so modules under test may use it from several
// threads. `put` overwrites an existing name. `get` and `erase` of a name that was never put, or
// was already erased, return `kSecretNotFound`. `contains` is for the test side only and is not
// part of `SecretStore`.
class MemorySecretStore final : public SecretStore {
 public:
  tl::expected<std::string, std::string> get(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return tl::unexpected(std::string(kSecretNotFound));
    return it->second;
  }
  tl::expected<void, std::string> put(std::string_view name, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(name)] = std::string(secret);
    return {};
  }
  tl::expected<void, std::string> erase(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (entries_.erase(std::string(name)) == 0) return tl::unexpected(std::string(kSecretNotFound));
    return {};
  }
  bool contains(const std::string& name) {
    std::lock_guard lock(mutex_);
    return entries_.count(name) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace astel::test
