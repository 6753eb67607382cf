// The one stand-in for the desktop: a ShellPort that records what the core asked of it, in order, and
// answers dialogs as a test scripts them. Unit and integration tests use it bare; the test host uses it
// as its port, with hooks that carry events to its streams and work to its UI thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ports/shell_port.h"

namespace astel::testing {

class FakeShell final : public ShellPort {
 public:
  struct Hooks {
    // Gets every emit whose name and payload are valid; its failure is the emit's, and nothing is recorded.
    std::function<tl::expected<void, std::string>(std::string_view event, std::string_view payload_json)> deliver;
    std::function<void(std::function<void()>)> run_on_ui;  // unset: fn runs at once on the calling thread
    std::function<void(int)> exit;                          // unset: the code is only recorded
  };

  FakeShell() = default;
  explicit FakeShell(Hooks hooks) : hooks_(std::move(hooks)) {}

  tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
  void run_on_ui(std::function<void()> fn) override;

  tl::expected<void, std::string> window_show() override;
  tl::expected<void, std::string> window_hide() override;
  tl::expected<void, std::string> window_minimize() override;
  tl::expected<void, std::string> window_toggle_maximize() override;
  // Asks the close rule on the UI thread, as the desktop's delete-event does. The window goes away either
  // way; a real host would also end the program when the rule lets it close.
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

  // Test side.
  // Every request in order: "emit <name> <payload>", "window_show", "open_url <url>", "tooltip <text>", ...
  std::vector<std::string> calls();
  // The emitted events, name and payload text, in order.
  std::vector<std::pair<std::string, std::string>> events();
  // Everything by kind: events, windowCalls, windowVisible, dialogs, notifications, openedUrls,
  // openedPaths, autostart, autostartCalls, trayTooltip (the test host's control view).
  nlohmann::ordered_json recorded();
  // What the close rule answers now (without a rule: close only when there is no tray).
  bool may_close();
  void clear();
  void fail_emits(std::string error);       // every later emit fails with this text
  void script_dialog(DialogAnswer answer);  // the next dialog's answer; with none scripted the user cancels
  void set_tray_present(bool present);
  void fail_tray_create(std::string error);  // later tray_create calls fail with this text
  void fail_open_path(std::string error);    // later open_path calls fail with this text (it may be empty)
  std::vector<TrayMenuEntry> tray_menu();
  // As the desktop's tray host would: choose a menu entry, or click the icon. False without a tray.
  bool choose_tray_entry(std::string_view id);
  bool activate_tray();

 private:
  void record(std::string call);
  DialogAnswer next_dialog(std::string call, nlohmann::ordered_json entry);
  tl::expected<void, std::string> window_op(const char* call, const char* entry);

  Hooks hooks_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::optional<std::string> emit_error_;
  std::function<bool()> close_rule_;
  std::deque<DialogAnswer> dialog_answers_;
  bool visible_ = false;
  bool maximized_ = false;
  bool autostart_ = false;
  bool tray_ = false;
  std::string tooltip_ = "Astel";
  std::optional<std::string> tray_error_;
  std::optional<std::string> open_path_error_;
  std::vector<TrayMenuEntry> tray_menu_;
  TrayHandlers tray_handlers_;
  nlohmann::ordered_json window_calls_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json dialogs_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json notifications_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json opened_urls_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json opened_paths_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json autostart_calls_ = nlohmann::ordered_json::array();
};

}  // namespace astel::testing
