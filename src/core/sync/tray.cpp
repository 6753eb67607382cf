#include "core/sync/tray.h"

#include "models/error.h"
#include "ports/shell_port.h"
#include "storage/message_lists.h"
#include "util/log.h"

namespace astel {

std::string tray_tooltip_text(int64_t unread) {
  if (unread <= 0) return "Astel";
  const int64_t tens = unread % 10, hundreds = unread % 100;
  const char* word = "непрочитанных писем";
  if (tens == 1 && hundreds != 11) word = "непрочитанное письмо";
  else if (tens >= 2 && tens <= 4 && (hundreds < 12 || hundreds > 14)) word = "непрочитанных письма";
  return "Astel — " + std::to_string(unread) + " " + word;
}

void tray_refresh_unread(Database& db, ShellPort* shell) {
  auto n = count_inbox_unread(db);
  if (!n) {
    log::module("astel_lib::core::tray").debug("Трей: не удалось посчитать непрочитанные: {}", app_error_display(n.error()));
    return;
  }
  if (shell != nullptr) shell->set_tray_tooltip(tray_tooltip_text(*n));
}

}  // namespace astel
