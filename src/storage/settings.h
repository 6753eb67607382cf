// The stored settings text (app_settings row 1) and the few keys the back end reads itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace astel {

// The stored text; absent when the settings were never saved.
Result<std::optional<std::string>> load_settings_json(Database& db);
// Replaces the stored object with text (one statement).
Result<void> store_settings_json(Database& db, std::string_view text);

// The back end's own readers look only at their key of the stored object, so a stored object that the
// full reader refuses still counts. A database failure counts as "not stored".
// True only when the key is stored as false (minimizeToTray, notificationsEnabled).
bool stored_flag_is_false(Database& db, std::string_view key);
// downloadDir when stored as a text.
std::optional<std::string> stored_download_dir(Database& db);

// The desktop's download folder (XDG), else ~/Downloads, else ".". Creates nothing.
std::filesystem::path default_download_dir();

}  // namespace astel
