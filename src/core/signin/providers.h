// What the program knows of a mail provider by its id (accounts.provider; exact, case-sensitive):
// whether its SMTP server keeps a copy of sent mail itself, and, for the providers that sign in with
// OAuth, their OAuth endpoints and the servers an OAuth account of theirs uses. The one table of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace astel {

struct OAuthFacts {
  std::string_view authorize_url;
  std::string_view token_url;
  std::string_view redirect_url;  // the provider's page that shows the code to the user
  std::string_view scope;         // empty: no scope pair
  std::string_view imap_host;     // implicit TLS
  int32_t imap_port;
  std::string_view smtp_host;     // implicit TLS
  int32_t smtp_port;
};

struct ProviderFacts {
  std::string_view id;
  bool smtp_saves_sent = false;  // the outbox then appends no copy to Sent
  std::optional<OAuthFacts> oauth;
};

std::span<const ProviderFacts> known_providers();

// None for an id the table does not hold.
const ProviderFacts* provider_facts(std::string_view id);

// The default of accounts.smtp_saves_sent: true for "gmail", "yandex" and "mailru" only.
bool provider_saves_sent(std::string_view id);

}  // namespace astel
