/*
 * Reads and writes the single settings row (id 1) as raw JSON text and lets the back end pick a
 * few keys out of it without the full settings reader. Each key reader parses the stored text
 * afresh through stored_object, so a later store_settings_json is seen on the next call.
 */
#include "storage/settings.h"

#include <cstdlib>

#include <glib.h>
#include <nlohmann/json.hpp>

namespace astel {
namespace {

// The stored object parsed leniently, or null.
nlohmann::json stored_object(Database& db) {
  auto text = load_settings_json(db);
  // A database failure, a missing row and a stored empty text all end here as null.
  if (!text || !*text) return nullptr;
  // With allow_exceptions false, malformed text gives a discarded value instead of throwing; that
  // value and any JSON that is not an object both become null.
  auto j = nlohmann::json::parse(**text, nullptr, false);
  return j.is_object() ? j : nlohmann::json(nullptr);
}

}  // namespace

Result<std::optional<std::string>> load_settings_json(Database& db) {
  return db.with([](Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT data FROM app_settings WHERE id = 1");
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

Result<void> store_settings_json(Database& db, std::string_view text) {
  return db.with([&](Connection& c) {
    c.prepare("INSERT INTO app_settings (id, data) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET data = excluded.data")
        .bind(1, text)
        .run();
  });
}

bool stored_flag_is_false(Database& db, std::string_view key) {
  nlohmann::json o = stored_object(db);
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && !it->get<bool>();
}

std::optional<std::string> stored_download_dir(Database& db) {
  nlohmann::json o = stored_object(db);
  if (!o.is_object()) return std::nullopt;
  auto it = o.find("downloadDir");
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::filesystem::path default_download_dir() {
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg != nullptr && *xdg != '\0') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / "Downloads";
  return ".";
}

}  // namespace astel
