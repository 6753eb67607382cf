/*
 * Maps local flag names to the IMAP flags they mirror, and reads the stored flags text into a list
 * of names.
 */
#include "models/flags.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace astel {

std::optional<std::string_view> mirrored_imap_flag(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMirrored{{
      {"seen", "\\Seen"},
      {"flagged", "\\Flagged"},
      {"answered", "\\Answered"},
  }};
  for (const auto& [local, imap] : kMirrored)
    if (local == name) return imap;
  return std::nullopt;
}

std::vector<std::string> parse_flags(const std::optional<std::string>& text) {
  if (!text) return {};
  // With exceptions off, malformed text parses to a discarded value, which is not an array, so it
  // reads as none just like NULL.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : j) {
    // One non-text element voids the whole list: ["seen",1] gives none, not ["seen"].
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace astel
