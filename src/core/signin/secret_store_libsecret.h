// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret. Entries carry the attributes
// service = "astel" and username = the credential name, in the default collection. No fallback: when no
// Secret Service answers, every call fails.
#pragma once

#include "core/signin/secret_store.h"

namespace astel {

class LibsecretStore final : public SecretStore {
 public:
  tl::expected<std::string, std::string> get(std::string_view name) override;
  tl::expected<void, std::string> put(std::string_view name, std::string_view secret) override;
  tl::expected<void, std::string> erase(std::string_view name) override;
};

}  // namespace astel
