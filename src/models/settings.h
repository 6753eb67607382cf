// The user's preferences: one JSON object in app_settings row 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace astel {

struct Settings {
  std::string language = "ru";
  std::string theme = "system";
  uint32_t sync_interval_secs = 300;
  uint32_t undo_send_secs = 10;
  bool notifications_enabled = true;
  std::optional<std::string> download_dir;
  std::string message_list_density = "comfortable";
  bool unified_inbox = false;
  bool threads_enabled = true;
  bool minimize_to_tray = true;
  bool operator==(const Settings&) const = default;
};

// Reads an object strictly: keys in any order, unknown keys ignored, a key given twice (as marked by
// parse_json_marking_duplicates) refused, the required keys present, every value of its exact JSON type
// (whole numbers 0..4294967295 for the two intervals). The error is the reason text.
tl::expected<Settings, std::string> settings_from_json(const nlohmann::json& object);

// The same from stored text: one JSON value, white space around it allowed, duplicate keys refused.
tl::expected<Settings, std::string> settings_from_text(std::string_view text);

// The compact object with all ten keys in their order; downloadDir null when absent.
nlohmann::ordered_json settings_to_json(const Settings& s);
void to_json(nlohmann::ordered_json& j, const Settings& s);

// settings_to_json as text; fails with the serialiser's text.
tl::expected<std::string, std::string> serialize_settings(const Settings& s);

}  // namespace astel
