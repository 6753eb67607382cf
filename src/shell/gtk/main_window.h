// The main window "main": undecorated, with its own resize edges around the web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace astel::gtk {

// Created hidden; the set-up hook shows it.
GtkWindow* create_main_window(GtkApplication* app, WebKitWebView* view);

// The last primary-button press on the page, for win_start_drag.
struct PointerPress {
  int x_root = 0;
  int y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
};
PointerPress last_press();

}  // namespace astel::gtk
