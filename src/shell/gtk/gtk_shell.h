// The desktop host's ShellPort over GTK 3 and WebKitGTK: the main window, events into the page,
// native file dialogs, the desktop's default handlers, libnotify, the tray (a StatusNotifierItem) and the
// XDG autostart entry.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ports/shell_port.h"
#include "shell/gtk/tray_sni.h"

namespace astel::gtk {

// Queues fn for the UI thread (the default main context) without waiting; callable from any thread.
void post_to_ui(std::function<void()> fn);

class GtkShell final : public ShellPort {
 public:
  // Call on the UI thread, which the shell remembers as such. Takes over the window's delete-event:
  // the close rule decides whether the window closes (ending the program) or hides.
  GtkShell(GtkWindow* window, WebKitWebView* view);

  void post(std::function<void()> fn) { post_to_ui(std::move(fn)); }
  bool on_ui() const { return std::this_thread::get_id() == ui_thread_; }
  // unminimise, show, focus
  void show_main_window();
  // The delete-event rule: true lets the window close.
  bool ask_close();

  tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
  void run_on_ui(std::function<void()> fn) override;

  tl::expected<void, std::string> window_show() override;
  tl::expected<void, std::string> window_hide() override;
  tl::expected<void, std::string> window_minimize() override;
  tl::expected<void, std::string> window_toggle_maximize() override;
  tl::expected<void, std::string> window_close() override;
  tl::expected<void, std::string> window_start_drag() override;
  bool window_visible() override;
  void set_close_rule(std::function<bool()> may_close) override;
  bool tray_present() override;

  DialogAnswer pick_folder(std::string_view title) override;
  DialogAnswer pick_open_file(std::string_view title, const FileFilter& filter) override;
  DialogAnswer pick_save_file(std::string_view title, std::string_view suggested_name,
                              const FileFilter& filter) override;

  tl::expected<void, std::string> open_url(std::string_view url) override;
  tl::expected<void, std::string> open_path(std::string_view path) override;
  void notify(std::string_view title, std::string_view body) override;
  tl::expected<bool, std::string> autostart_is_enabled() override;
  tl::expected<void, std::string> autostart_set(bool enabled) override;
  tl::expected<void, std::string> tray_create(std::vector<TrayMenuEntry> menu, TrayHandlers handlers) override;
  void set_tray_tooltip(std::string_view text) override;
  void exit(int code) override;

 private:
  DialogAnswer run_dialog(std::function<GtkFileChooserNative*()> make);

  GtkWindow* window_;
  WebKitWebView* view_;
  std::thread::id ui_thread_;
  std::mutex mu_;
  std::function<bool()> close_rule_;
  std::unique_ptr<SniTray> tray_;  // made and used on the UI thread; shown() from any
  std::atomic<SniTray*> tray_ready_{nullptr};
};

}  // namespace astel::gtk
