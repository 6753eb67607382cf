// The tray icon's unread count, recounted after a change to "seen" and at the end of a
// synchronisation.
#pragma once

#include <cstdint>
#include <string>

namespace astel {

class Database;
class ShellPort;

// "Astel — {n} {word}" with the Russian plural of "непрочитанное письмо"; "Astel" for 0 or less.
std::string tray_tooltip_text(int64_t unread);

// Counts the unread inbox mail of all accounts and sets the tooltip. A failed count is logged at
// DEBUG and keeps the old text; without a tray icon the shell drops the text.
void tray_refresh_unread(Database& db, ShellPort* shell);

}  // namespace astel
