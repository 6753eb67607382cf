// Where account secrets live. The store only moves bytes under a credential name; the checks and the
// error texts that callers see are made by credentials.h, so every store behaves the same.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel {

// The store's own error texts ({e} in the credential layer's messages).
inline constexpr std::string_view kSecretNotFound = "No matching entry found in secure storage";
inline constexpr std::string_view kSecretNotUtf8 = "Data is not UTF-8 encoded";

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Exact bytes stored under the name; a missing entry fails with kSecretNotFound.
  virtual tl::expected<std::string, std::string> get(std::string_view name) = 0;
  // Creates the entry or replaces an existing one.
  virtual tl::expected<void, std::string> put(std::string_view name, std::string_view secret) = 0;
  // A missing entry fails with kSecretNotFound.
  virtual tl::expected<void, std::string> erase(std::string_view name) = 0;
};

}  // namespace astel
