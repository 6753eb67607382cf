// The test host's ShellPort: events go to the SSE streams; window, tray, dialogs, notifications,
// opened links and autostart are recorded for the tests to read, and dialog answers are scripted.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ports/shell_port.h"
#include "shell/testhost/event_hub.h"
#include "shell/testhost/ui_queue.h"

namespace astel::testhost {

// Keeps every record as JSON arrays and flags guarded by mu_; recorded() returns them in one
// object and clear() resets the arrays between tests.
class FakeShell final : public ShellPort {
 public:
  // Holds references only, so ui and hub must outlive this object.
  FakeShell(UiQueue& ui, EventHub& hub) : ui_(ui), hub_(hub) {}

  tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;
  // Blocks the calling thread until the UiQueue has run fn.
  void run_on_ui(std::function<void()> fn) override { ui_.run_and_wait(std::move(fn)); }

  tl::expected<void, std::string> window_show() override;
  tl::expected<void, std::string> window_hide() override;
  tl::expected<void, std::string> window_minimize() override;
  tl::expected<void, std::string> window_toggle_maximize() override;
  tl::expected<void, std::string> window_close() override;
  tl::expected<void, std::string> window_start_drag() override;
  bool window_visible() override;
  void set_close_rule(std::function<bool()> may_close) override;

  DialogAnswer pick_folder(std::string_view title) override;
  DialogAnswer pick_open_file(std::string_view title, std::string_view pattern) override;
  DialogAnswer pick_save_file(std::string_view title, std::string_view suggested_name) override;

  tl::expected<void, std::string> open_url(std::string_view url) override;
  tl::expected<void, std::string> open_path(std::string_view path) override;
  void notify(std::string_view title, std::string_view body) override;
  tl::expected<bool, std::string> autostart_is_enabled() override;
  tl::expected<void, std::string> autostart_set(bool enabled) override;
  void set_tray_tooltip(std::string_view text) override;
  void exit(int code) override;

  // Control side.
  // Emits like emit() and tells how many event streams got it.
  tl::expected<std::size_t, std::string> emit_counted(std::string_view event, std::string_view payload_json);
  // Queues one answer for a later dialog call; answers are used first in, first out.
  void script_dialog(DialogAnswer answer);
  // Snapshot of all records plus the current visibility, autostart flag and tooltip, as JSON with
  // camelCase keys.
  nlohmann::ordered_json recorded();
  void clear();

 private:
  // Pops the next scripted answer, or gives Cancelled when none is queued, and records call
  // together with the answer's kind.
  DialogAnswer next_dialog(nlohmann::ordered_json call);
  // The caller must already hold mu_.
  void record_window(const char* op);

  UiQueue& ui_;
  EventHub& hub_;
  // Guards every field below.
  std::mutex mu_;
  // The window starts hidden until window_show.
  bool visible_ = false;
  bool maximized_ = false;
  bool autostart_ = false;
  std::string tooltip_ = "Astel";
  // While empty, window_close records "close_hidden".
  std::function<bool()> close_rule_;
  std::deque<DialogAnswer> dialog_answers_;
  // Each emitted frame, parsed back into JSON.
  nlohmann::ordered_json events_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json window_calls_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json dialogs_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json notifications_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json opened_urls_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json opened_paths_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json autostart_calls_ = nlohmann::ordered_json::array();
  // Stays -1 until exit is called.
  int exit_code_ = -1;
};

}  // namespace astel::testhost
