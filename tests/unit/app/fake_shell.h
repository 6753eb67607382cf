// A ShellPort that records what the core asked of the desktop.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ports/shell_port.h"

namespace astel::testing {

// Each window, URL, tray, notification and exit call is appended to a mutex-guarded list as a
// short text, so tests can compare calls() against an exact list; queries and dialogs return fixed
// answers.
class FakeShell final : public ShellPort {
 public:
  // Returns a copy taken under the lock, so later recordings do not change a list a test is
  // already comparing.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Example: emit("x", "{}") records the entry emit x {}.
  tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    return record("emit " + std::string(event) + " " + payload_json);
  }
  // Runs the function at once on the calling thread, so work posted to the UI runs on whichever
  // thread posted it; nothing is recorded.
  void run_on_ui(std::function<void()> fn) override { fn(); }
  tl::expected<void, std::string> window_show() override { return record("window_show"); }
  tl::expected<void, std::string> window_hide() override { return record("window_hide"); }
  tl::expected<void, std::string> window_minimize() override { return record("window_minimize"); }
  tl::expected<void, std::string> window_toggle_maximize() override { return record("window_toggle_maximize"); }
  tl::expected<void, std::string> window_close() override { return record("window_close"); }
  tl::expected<void, std::string> window_start_drag() override { return record("window_start_drag"); }
  // Queries answer fixed values and record nothing: the window is never visible, autostart is off
  // and every dialog gives an empty answer.
  bool window_visible() override { return false; }
  // Records only that a rule was set; the rule itself is neither stored nor called.
  void set_close_rule(std::function<bool()> may_close) override { record("set_close_rule"); }
  DialogAnswer pick_folder(std::string_view) override { return {}; }
  DialogAnswer pick_open_file(std::string_view, std::string_view) override { return {}; }
  DialogAnswer pick_save_file(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> open_url(std::string_view url) override { return record("open_url " + std::string(url)); }
  tl::expected<void, std::string> open_path(std::string_view p) override { return record("open_path " + std::string(p)); }
  // Only the title is recorded, not the body.
  void notify(std::string_view title, std::string_view body) override { record("notify " + std::string(title)); }
  tl::expected<bool, std::string> autostart_is_enabled() override { return false; }
  tl::expected<void, std::string> autostart_set(bool enabled) override { return record("autostart_set"); }
  void set_tray_tooltip(std::string_view text) override { record("tooltip " + std::string(text)); }
  void exit(int code) override { record("exit " + std::to_string(code)); }

 private:
  // Appends under the lock and returns success, so every recorded operation reports success to the
  // core.
  tl::expected<void, std::string> record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace astel::testing
