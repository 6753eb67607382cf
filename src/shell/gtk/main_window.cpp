/*
 * Builds the undecorated main window around the web view and, because it has no frame, turns
 * primary-button presses within kEdge pixels of the window's border into a window-manager resize.
 * Every primary press, resizing or not, is first recorded in atomics with its root coordinates and
 * time, and last_press() hands that record out so a window drag can start from the same press.
 * Presses away from the edges, or on a maximised or fixed-size window, go on to the page.
 */
#include "shell/gtk/main_window.h"

#include <atomic>

namespace astel::gtk {
namespace {

constexpr int kEdge = 6;  // px of the border that resize instead of reaching the page

// Written only by on_press; atomics let last_press read them without a lock.
std::atomic<int> g_press_x{0}, g_press_y{0};
std::atomic<guint32> g_press_time{GDK_CURRENT_TIME};

bool edge_at(GtkWindow* win, double x, double y, GdkWindowEdge& edge) {
  int w = 0, h = 0;
  gtk_window_get_size(win, &w, &h);
  // Corners are tested before single sides so they win: in a 1200×800 window a press at (3, 400)
  // is only left and gives WEST, while one at (1197, 2) is top and right and gives NORTH_EAST.
  bool left = x < kEdge, right = x >= w - kEdge, top = y < kEdge, bottom = y >= h - kEdge;
  if (top && left) edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (top && right) edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (bottom && left) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (bottom && right) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top) edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom) edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left) edge = GDK_WINDOW_EDGE_WEST;
  else if (right) edge = GDK_WINDOW_EDGE_EAST;
  else return false;
  return true;
}

gboolean on_press(GtkWidget* view, GdkEventButton* ev, gpointer data) {
  auto* win = GTK_WINDOW(data);
  // Double clicks and other buttons reach the page untouched and leave the recorded press as it
  // was.
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  // Recorded before the edge test, so a press that starts a resize also becomes the last press.
  g_press_x = static_cast<int>(ev->x_root);
  g_press_y = static_cast<int>(ev->y_root);
  g_press_time = ev->time;
  GdkWindowEdge edge;
  if (!gtk_window_is_maximized(win) && gtk_window_get_resizable(win) && edge_at(win, ev->x, ev->y, edge)) {
    gtk_window_begin_resize_drag(win, edge, 1, static_cast<int>(ev->x_root), static_cast<int>(ev->y_root), ev->time);
    // TRUE keeps the press from the page, which would otherwise also see it.
    return TRUE;
  }
  return FALSE;  // the page gets the press
}

}  // namespace

GtkWindow* create_main_window(GtkApplication* app, WebKitWebView* view) {
  auto* win = GTK_WINDOW(gtk_application_window_new(app));
  gtk_widget_set_name(GTK_WIDGET(win), "main");
  gtk_window_set_title(win, "Astel — Почтовый клиент");
  gtk_window_set_default_size(win, 1200, 800);
  // Zero-initialised; only the minimum size is applied, as GDK_HINT_MIN_SIZE selects.
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Without a title bar or frame, resizing comes only from on_press and moving only from the
  // recorded press.
  gtk_window_set_decorated(win, FALSE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  // Without this mask the view would not deliver the presses on_press listens for.
  gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), win);
  gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden
  return win;
}

PointerPress last_press() { return PointerPress{g_press_x.load(), g_press_y.load(), g_press_time.load()}; }

}  // namespace astel::gtk
