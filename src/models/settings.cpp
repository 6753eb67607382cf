#include "models/settings.h"

#include <fmt/format.h>

#include "util/json_args.h"
#include "util/json_keys.h"

namespace astel {
namespace {

using nlohmann::json;

// The value of key, or nullptr when absent.
const json* field(const json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

template <typename T>
bool take(const json& o, std::string_view key, json_args::Read<T> (*reader)(const json&), T& out,
          bool required, std::string& error) {
  const json* v = field(o, key);
  if (v == nullptr) {
    if (required) error = fmt::format("missing field `{}`", key);
    return !required;
  }
  auto r = reader(*v);
  if (!r) {
    error = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace

tl::expected<Settings, std::string> settings_from_json(const json& o) {
  if (!o.is_object()) {
    return tl::unexpected(fmt::format("invalid type: {}, expected struct Settings", json_args::describe(o)));
  }
  if (auto dup = duplicate_key_of(o)) return tl::unexpected(fmt::format("duplicate field `{}`", *dup));
  Settings s;
  std::string err;
  bool ok = take(o, "language", json_args::read_text, s.language, true, err) &&
            take(o, "theme", json_args::read_text, s.theme, true, err) &&
            take(o, "syncIntervalSecs", json_args::read_u32, s.sync_interval_secs, true, err) &&
            take(o, "undoSendSecs", json_args::read_u32, s.undo_send_secs, true, err) &&
            take(o, "notificationsEnabled", json_args::read_bool, s.notifications_enabled, true, err);
  if (!ok) return tl::unexpected(err);
  if (const json* d = field(o, "downloadDir"); d != nullptr && !d->is_null()) {
    auto r = json_args::read_text(*d);
    if (!r) return tl::unexpected(r.error());
    s.download_dir = std::move(*r);
  }
  ok = take(o, "messageListDensity", json_args::read_text, s.message_list_density, true, err) &&
       take(o, "unifiedInbox", json_args::read_bool, s.unified_inbox, false, err) &&
       take(o, "threadsEnabled", json_args::read_bool, s.threads_enabled, false, err) &&
       take(o, "minimizeToTray", json_args::read_bool, s.minimize_to_tray, false, err);
  if (!ok) return tl::unexpected(err);
  return s;
}

tl::expected<Settings, std::string> settings_from_text(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed) return tl::unexpected(parsed.error());
  return settings_from_json(*parsed);
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["syncIntervalSecs"] = s.sync_interval_secs;
  j["undoSendSecs"] = s.undo_send_secs;
  j["notificationsEnabled"] = s.notifications_enabled;
  j["downloadDir"] = s.download_dir ? nlohmann::ordered_json(*s.download_dir) : nlohmann::ordered_json(nullptr);
  j["messageListDensity"] = s.message_list_density;
  j["unifiedInbox"] = s.unified_inbox;
  j["threadsEnabled"] = s.threads_enabled;
  j["minimizeToTray"] = s.minimize_to_tray;
  return j;
}

void to_json(nlohmann::ordered_json& j, const Settings& s) { j = settings_to_json(s); }

tl::expected<std::string, std::string> serialize_settings(const Settings& s) {
  try {
    return settings_to_json(s).dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace astel
