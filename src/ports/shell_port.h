// The core's only way to reach the desktop. The GTK host and the test host implement it.
// Every method may be called from any thread; implementations marshal to the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace astel {

// Answer of a native file or folder dialog.
struct DialogAnswer {
  enum class Kind { Picked, Cancelled, Closed, NotLocal };
  Kind kind = Kind::Cancelled;
  std::string path;   // Picked: a local path
  std::string error;  // Closed: why no answer came; NotLocal: why the choice is no local path
};

// The one filter of a file dialog: its label and the extensions it shows (without the dot, any case).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// One entry of the tray menu, in order; an empty id is a separator.
struct TrayMenuEntry {
  std::string id;
  std::string label;
};

// What the tray icon calls, on the UI thread.
struct TrayHandlers {
  std::function<void(std::string_view id)> on_menu;  // an entry was chosen
  std::function<void()> on_activate;                 // the primary (left) click
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Sends an event to the page. payload_json is one serialised JSON value.
  // Fails with a text for an invalid name or a failed delivery.
  virtual tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // Runs fn on the UI thread (at once when called there) and waits for it.
  virtual void run_on_ui(std::function<void()> fn) = 0;

  // The main window. Failures come back as the operation's error text.
  virtual tl::expected<void, std::string> window_show() = 0;
  virtual tl::expected<void, std::string> window_hide() = 0;
  virtual tl::expected<void, std::string> window_minimize() = 0;
  virtual tl::expected<void, std::string> window_toggle_maximize() = 0;
  virtual tl::expected<void, std::string> window_close() = 0;
  virtual tl::expected<void, std::string> window_start_drag() = 0;
  virtual bool window_visible() = 0;

  // The close rule of the main window: asked on the UI thread whenever the window is asked to close
  // (win_close, the window manager, Alt+F4). true lets it close, which ends the program; false keeps the
  // program running, and the host hides the window. Without a rule the window closes unless a tray exists.
  virtual void set_close_rule(std::function<bool()> may_close) = 0;
  // Whether the tray icon exists; without one a hidden window could never come back.
  virtual bool tray_present() = 0;

  // Native dialogs (GtkFileChooserNative on the UI thread) for local files only. Block the calling
  // worker until answered, never the UI thread. An empty title leaves the desktop's own.
  virtual DialogAnswer pick_folder(std::string_view title) = 0;
  virtual DialogAnswer pick_open_file(std::string_view title, const FileFilter& filter) = 0;
  virtual DialogAnswer pick_save_file(std::string_view title, std::string_view suggested_name,
                                      const FileFilter& filter) = 0;

  // Opens a URL or a file with the desktop's default handler, passed as one argument.
  virtual tl::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual tl::expected<void, std::string> open_path(std::string_view path) = 0;

  // A desktop notification.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Start with the desktop session (XDG autostart entry started with --minimized).
  virtual tl::expected<bool, std::string> autostart_is_enabled() = 0;
  virtual tl::expected<void, std::string> autostart_set(bool enabled) = 0;

  // Builds the tray icon (tooltip "Astel") with its menu, once. Fails with the reason, e.g. no tray
  // host on the desktop; then there is no tray.
  virtual tl::expected<void, std::string> tray_create(std::vector<TrayMenuEntry> menu, TrayHandlers handlers) = 0;
  // Tray icon tooltip; no-op when there is no tray icon.
  virtual void set_tray_tooltip(std::string_view text) = 0;

  // Ends the process with the code.
  virtual void exit(int code) = 0;
};

// Allowed characters of an event name: letters, digits, '-', '/', ':' and '_'.
inline bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace astel
