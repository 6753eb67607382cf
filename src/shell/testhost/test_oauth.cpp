/*
 * Applies the ASTEL_TEST_OAUTH text to the OAuth setup by rewriting the token URL and mail servers
 * of the providers it names. apply_test_oauth parses the text, copies the provider list, and runs
 * apply_entry on the copied provider for each id, writing the copy back only after every entry
 * succeeds. apply_entry refuses unknown keys first, then missing ones, then checks each value with
 * text_of and port_of, and sets the provider's five fields only after all of them pass.
 */
#include "shell/testhost/test_oauth.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_keys.h"

namespace astel::testhost {
namespace {

// Host names and addresses end up in connections and log lines: printable ASCII only.
bool printable(const std::string& s) {
  // Every byte must lie above space and below 0x7f, so spaces, tabs, control bytes and non-ASCII
  // bytes are all refused, as is an empty text.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

tl::expected<std::string, std::string> text_of(const nlohmann::json& entry, const char* key) {
  // at() cannot throw here because apply_entry has already checked that every key is present.
  const auto& v = entry.at(key);
  if (!v.is_string() || !printable(v.get<std::string>()))
    return tl::unexpected(fmt::format("{} must be a non-empty text without spaces or control characters", key));
  return v.get<std::string>();
}

tl::expected<int32_t, std::string> port_of(const nlohmann::json& entry, const char* key) {
  const auto& v = entry.at(key);
  // 993 passes; 0 and 70000 fail, as does a float such as 993.0.
  if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 65535)
    return tl::unexpected(fmt::format("{} must be a port from 1 to 65535", key));
  return static_cast<int32_t>(v.get<int64_t>());
}

tl::expected<void, std::string> apply_entry(OAuthProvider& p, const nlohmann::json& entry) {
  static constexpr std::array<const char*, 5> kKeys = {"tokenUrl", "imapHost", "imapPort", "smtpHost", "smtpPort"};
  if (!entry.is_object()) return tl::unexpected(std::string("must be a JSON object"));
  // Unknown keys are reported before missing ones, so an entry with a misspelt "imapPort" reports
  // the unknown key.
  for (const auto& [key, value] : entry.items()) {
    if (std::find_if(kKeys.begin(), kKeys.end(), [&](const char* k) { return key == k; }) == kKeys.end())
      return tl::unexpected(fmt::format("unknown key {}", nlohmann::json(key).dump()));
  }
  for (const char* key : kKeys)
    if (!entry.contains(key)) return tl::unexpected(fmt::format("missing key {}", key));
  auto token_url = text_of(entry, "tokenUrl");
  if (!token_url) return tl::unexpected(token_url.error());
  if (token_url->rfind("https://", 0) != 0) return tl::unexpected(std::string("tokenUrl must be an https:// address"));
  auto imap_host = text_of(entry, "imapHost");
  if (!imap_host) return tl::unexpected(imap_host.error());
  auto imap_port = port_of(entry, "imapPort");
  if (!imap_port) return tl::unexpected(imap_port.error());
  auto smtp_host = text_of(entry, "smtpHost");
  if (!smtp_host) return tl::unexpected(smtp_host.error());
  auto smtp_port = port_of(entry, "smtpPort");
  if (!smtp_port) return tl::unexpected(smtp_port.error());
  // Reached only when all five values passed, so a failing entry never leaves a provider half
  // changed.
  p.token_url = *token_url;
  p.imap_host = *imap_host;
  p.imap_port = *imap_port;
  p.smtp_host = *smtp_host;
  p.smtp_port = *smtp_port;
  return {};
}

}  // namespace

tl::expected<void, std::string> apply_test_oauth(OAuthSetup& setup, std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return tl::unexpected(parsed.error());
  if (!parsed->is_object()) return tl::unexpected(std::string("must be a JSON object by provider id"));
  // Checked whole before anything changes, so a refused value leaves the setup as it was.
  std::vector<OAuthProvider> changed = setup.providers;
  for (const auto& [id, entry] : parsed->items()) {
    auto p = std::find_if(changed.begin(), changed.end(), [&](const OAuthProvider& o) { return o.id == id; });
    // An id must match an existing provider exactly; new providers cannot be added this way.
    if (p == changed.end()) return tl::unexpected(fmt::format("no OAuth provider {}", nlohmann::json(id).dump()));
    // The error is prefixed with the id, so id a with port 0 gives "a: imapPort must be a port
    // from 1 to 65535".
    if (auto r = apply_entry(*p, entry); !r) return tl::unexpected(fmt::format("{}: {}", id, r.error()));
  }
  // The only write to setup, made after the loop so that any refused entry leaves every provider
  // as it was.
  setup.providers = std::move(changed);
  return {};
}

}  // namespace astel::testhost
