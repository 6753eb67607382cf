// A ShellPort whose event delivery and folder dialog answer as a test sets them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/shell_port.h"

namespace astel::testing {

class ScriptedShell : public ShellPort {
 public:
  // Each delivered event is appended here in call order.
  std::vector<std::pair<std::string, std::string>> events;  // name, payload
  std::optional<std::string> emit_error;                    // set: every emit fails with it
  DialogAnswer folder_answer;
  std::vector<std::string> dialog_titles;

  // While emit_error is set nothing is recorded, so events holds only delivered ones.
  tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    if (emit_error) return tl::unexpected(*emit_error);
    events.emplace_back(std::string(event), std::move(payload_json));
    return {};
  }
  // Records every title asked for and returns the same folder_answer on each call.
  DialogAnswer pick_folder(std::string_view title) override {
    dialog_titles.emplace_back(title);
    return folder_answer;
  }

  // Runs the function at once on the caller's thread, so UI work is done before the call returns.
  void run_on_ui(std::function<void()> fn) override { fn(); }
  // The remaining operations succeed with no effect; the window reads as visible, the file dialogs
  // return a default DialogAnswer and autostart reads as off.
  tl::expected<void, std::string> window_show() override { return {}; }
  tl::expected<void, std::string> window_hide() override { return {}; }
  tl::expected<void, std::string> window_minimize() override { return {}; }
  tl::expected<void, std::string> window_toggle_maximize() override { return {}; }
  tl::expected<void, std::string> window_close() override { return {}; }
  tl::expected<void, std::string> window_start_drag() override { return {}; }
  bool window_visible() override { return true; }
  void set_close_rule(std::function<bool()>) override {}
  DialogAnswer pick_open_file(std::string_view, std::string_view) override { return {}; }
  DialogAnswer pick_save_file(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> open_url(std::string_view) override { return {}; }
  tl::expected<void, std::string> open_path(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  tl::expected<bool, std::string> autostart_is_enabled() override { return false; }
  tl::expected<void, std::string> autostart_set(bool) override { return {}; }
  void set_tray_tooltip(std::string_view) override {}
  void exit(int) override {}
};

}  // namespace astel::testing
