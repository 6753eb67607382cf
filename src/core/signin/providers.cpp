/*
 * Holds the fixed table of known provider ids and answers lookups by a linear scan over it. A
 * returned pointer points into that namespace-scope table, so it stays valid for the whole run.
 */
#include "core/signin/providers.h"

#include <array>

namespace astel {
namespace {

constexpr std::array<ProviderFacts, 3> kProviders = {{
    {"gmail", true, std::nullopt},
    {"yandex", true,
     OAuthFacts{"https://oauth.yandex.ru/authorize", "https://oauth.yandex.ru/token",
                "https://oauth.yandex.ru/verification_code", "", "imap.yandex.ru", 993, "smtp.yandex.ru", 465}},
    {"mailru", true,
     OAuthFacts{"https://oauth.mail.ru/login", "https://oauth.mail.ru/token", "https://oauth.mail.ru/verification_code",
                "mail.imap", "imap.mail.ru", 993, "smtp.mail.ru", 465}},
}};

}  // namespace

std::span<const ProviderFacts> known_providers() { return kProviders; }

const ProviderFacts* provider_facts(std::string_view id) {
  for (const auto& p : kProviders) {
    // The comparison is byte-exact and the first match wins, so " gmail" or "Gmail" finds nothing.
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool provider_saves_sent(std::string_view id) {
  const ProviderFacts* p = provider_facts(id);
  // An unknown id gives false.
  return p != nullptr && p->smtp_saves_sent;
}

}  // namespace astel
