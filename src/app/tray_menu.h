// The tray icon's menu and handlers, and showing the main window from the tray.
#pragma once

#include <string_view>
#include <vector>

#include "ports/shell_port.h"

namespace astel {

// "tray_open", "tray_compose", "tray_check", a separator, "tray_quit", with their labels.
const std::vector<TrayMenuEntry>& tray_menu_entries();

// Unminimise, show, focus; a failure is ignored.
void show_main_window(ShellPort& shell);

// A chosen menu entry; an unknown id does nothing.
void on_tray_menu_event(ShellPort& shell, std::string_view id);

// Builds the tray icon with its menu; a failure is logged at WARN and the program runs without it.
void build_tray(ShellPort& shell);

}  // namespace astel
