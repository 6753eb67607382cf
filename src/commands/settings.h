// settings_get, settings_set and settings_pick_download_dir.
#pragma once

#include <optional>
#include <string>

#include "models/error.h"
#include "models/settings.h"

namespace astel {

class Database;
class ShellPort;

// The stored settings, or the defaults when none are stored or the stored text cannot be read.
Result<Settings> settings_get(Database& db);
// Replaces the stored settings. SERIALIZE or DB_ERROR; nothing is written on failure.
PayloadResult<void> settings_set(Database& db, const Settings& settings);
// The folder the user picks; none when cancelled; DIALOG "Диалог закрылся: {e}" when no answer came.
PayloadResult<std::optional<std::string>> settings_pick_download_dir(ShellPort* shell);

}  // namespace astel
