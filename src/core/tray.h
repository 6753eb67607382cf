// The tray icon's unread count, recounted after a change to "seen" and at the end of a
// synchronisation. The tray icon itself is not built yet: this is the one place its recount joins.
#pragma once

namespace astel {

class Database;
class ShellPort;

inline void tray_refresh_unread(Database&, ShellPort*) {}

}  // namespace astel
