/*
 * Decides whether the main window may close, from tray presence and one stored setting.
 */
#include "app/close_rule.h"

#include "storage/settings.h"

namespace astel {

bool main_window_may_close(Database* db, bool tray_present) {
  if (!tray_present) return true;
  return db != nullptr && stored_flag_is_false(*db, "minimizeToTray");
}

}  // namespace astel
