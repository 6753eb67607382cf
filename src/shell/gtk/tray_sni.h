// The tray icon as a StatusNotifierItem on the session bus (tooltip, Activate for the left click) with
// its menu over dbusmenu. Built only when a StatusNotifierWatcher is on the bus; when the watcher goes
// away the icon is gone until a watcher comes back, and the item registers again. UI thread only.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ports/shell_port.h"

namespace astel::gtk {

class SniTray {
 public:
  // Fails with the reason: no session bus, no watcher on it, or the watcher refused the item.
  static tl::expected<std::unique_ptr<SniTray>, std::string> create(std::vector<TrayMenuEntry> menu,
                                                                     TrayHandlers handlers);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  void set_tooltip(const std::string& text);
  // Whether a watcher shows the item now; readable from any thread.
  bool shown() const { return shown_.load(); }

 private:
  SniTray() = default;
  tl::expected<void, std::string> register_with_watcher();
  GVariant* property(const char* name);
  void on_method(const char* method, GDBusMethodInvocation* invocation);

  GDBusConnection* bus_ = nullptr;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  GObject* menu_server_ = nullptr;  // DbusmenuServer
  GObject* menu_root_ = nullptr;    // DbusmenuMenuitem
  std::string bus_name_;
  std::string tooltip_ = "Astel";
  std::vector<TrayMenuEntry> menu_;
  TrayHandlers handlers_;
  std::atomic<bool> shown_{false};
  bool watcher_seen_ = false;

  friend struct SniCallbacks;
};

}  // namespace astel::gtk
