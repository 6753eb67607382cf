/*
 * Describes the tray menu as a fixed entry list and routes its events. Every entry except quit
 * first shows the main window. Compose and check then emit their event to the page, and quit ends
 * the process with code 0.
 */
#include "app/tray_menu.h"

#include "events/events.h"
#include "util/log.h"

namespace astel {

const std::vector<TrayMenuEntry>& tray_menu_entries() {
  // The entry with an empty id and an empty label is the separator.
  static const std::vector<TrayMenuEntry> entries = {
      {"tray_open", "Открыть Astel"},
      {"tray_compose", "Написать письмо"},
      {"tray_check", "Проверить почту"},
      {"", ""},
      {"tray_quit", "Выход"},
  };
  return entries;
}

void show_main_window(ShellPort& shell) { (void)shell.window_show(); }

void on_tray_menu_event(ShellPort& shell, std::string_view id) {
  if (id == "tray_open") {
    show_main_window(shell);
  } else if (id == "tray_compose") {
    // Shown first, so the page handles the event in view.
    show_main_window(shell);
    emit_tray_compose(&shell);
  } else if (id == "tray_check") {
    show_main_window(shell);
    emit_tray_check(&shell);
  } else if (id == "tray_quit") {
    shell.exit(0);
  }
}

void build_tray(ShellPort& shell) {
  TrayHandlers handlers;
  // Both handlers keep a reference to shell, so the shell must outlive the tray icon.
  handlers.on_menu = [&shell](std::string_view id) { on_tray_menu_event(shell, id); };
  handlers.on_activate = [&shell] { show_main_window(shell); };
  if (auto r = shell.tray_create(tray_menu_entries(), std::move(handlers)); !r)
    log::module("astel_lib").warn("Не удалось создать иконку в трее: {}", r.error());
}

}  // namespace astel
