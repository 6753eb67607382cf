/*
 * Converts Settings between its JSON object form and the struct, and from there to stored text.
 * Reading goes key by key through an ObjectReader, then finish. Writing builds an ordered_json
 * with the ten keys in a fixed order, so the stored text is stable.
 */
#include "models/settings.h"

#include "util/json_args.h"
#include "util/json_keys.h"
#include "util/try.h"

namespace astel {

tl::expected<Settings, std::string> settings_from_json(const nlohmann::json& v) {
  using namespace json_args;
  auto o = ASTEL_TRY(ObjectReader::open(v, "struct Settings"));
  Settings s;
  // language, theme, the two intervals, notificationsEnabled and messageListDensity are read as
  // required; downloadDir and the three view switches are read as optional.
  o.required("language", s.language, read_text);
  o.required("theme", s.theme, read_text);
  o.required("syncIntervalSecs", s.sync_interval_secs, read_u32);
  o.required("undoSendSecs", s.undo_send_secs, read_u32);
  o.required("notificationsEnabled", s.notifications_enabled, read_bool);
  o.optional("downloadDir", s.download_dir, read_opt_text);
  o.required("messageListDensity", s.message_list_density, read_text);
  o.optional("unifiedInbox", s.unified_inbox, read_bool);
  o.optional("threadsEnabled", s.threads_enabled, read_bool);
  o.optional("minimizeToTray", s.minimize_to_tray, read_bool);
  ASTEL_TRY(o.finish());
  return s;
}

tl::expected<Settings, std::string> settings_from_text(std::string_view text) {
  // Duplicate keys are refused at parse time here, before the object reader sees the value.
  return settings_from_json(ASTEL_TRY(parse_json_unique_keys(text)));
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["syncIntervalSecs"] = s.sync_interval_secs;
  j["undoSendSecs"] = s.undo_send_secs;
  j["notificationsEnabled"] = s.notifications_enabled;
  // An absent download_dir is written as an explicit null, which read_opt_text reads back as
  // absent.
  j["downloadDir"] = s.download_dir ? nlohmann::ordered_json(*s.download_dir) : nlohmann::ordered_json(nullptr);
  j["messageListDensity"] = s.message_list_density;
  j["unifiedInbox"] = s.unified_inbox;
  j["threadsEnabled"] = s.threads_enabled;
  j["minimizeToTray"] = s.minimize_to_tray;
  return j;
}

void to_json(nlohmann::ordered_json& j, const Settings& s) { j = settings_to_json(s); }

tl::expected<std::string, std::string> serialize_settings(const Settings& s) {
  // dump throws nlohmann's type_error when a string holds invalid UTF-8; that exception's text
  // becomes the error instead of propagating.
  try {
    return settings_to_json(s).dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace astel
