// The main window's close rule.
#pragma once

#include "storage/database.h"

namespace astel {

// Whether a close request may close the main window (which ends the program). Without a tray icon
// closing ends the program, since a hidden window could never be shown again nor the program quit.
// With one, only a stored minimizeToTray of false lets the window close; anything else (no stored
// settings, a database error, another value) hides it and the program runs on in the tray.
bool main_window_may_close(Database* db, bool tray_present);

}  // namespace astel
