/*
 * Plays the desktop for the test host. Each ShellPort call is appended, under mu_, to a JSON
 * record that recorded() hands to the tests, and events are also turned into frames and fanned out
 * through the EventHub. Dialogs take their answers from a queue filled by script_dialog. The close
 * rule and exit go through the UiQueue, so they run on the UI side as in the real host. clear()
 * empties the records between tests.
 */
#include "shell/testhost/fake_shell.h"

#include "shell/bridge.h"

namespace astel::testhost {

namespace {
const char* dialog_kind_name(DialogAnswer::Kind k) {
  switch (k) {
    case DialogAnswer::Kind::Picked: return "picked";
    case DialogAnswer::Kind::Cancelled: return "cancelled";
    case DialogAnswer::Kind::Closed: return "closed";
  }
  // Reached only for a value outside the three enumerators.
  return "cancelled";
}
}  // namespace

tl::expected<std::size_t, std::string> FakeShell::emit_counted(std::string_view event, std::string_view payload_json) {
  // The name is checked first, then the payload; either failure records and publishes nothing.
  if (!is_valid_event_name(event)) return tl::unexpected("invalid event name: " + std::string(event));
  auto frame = event_frame(event, payload_json);
  if (!frame) return tl::unexpected(std::string("event payload is not JSON"));
  {
    std::lock_guard lock(mu_);
    // The stored event is the same frame text the streams get, parsed back into JSON.
    events_.push_back(nlohmann::ordered_json::parse(*frame));
  }
  // Published after mu_ is released, since the hub takes its own lock; the count is the number of
  // streams open at that moment.
  return hub_.publish(*frame);
}

tl::expected<void, std::string> FakeShell::emit(std::string_view event, std::string payload_json) {
  auto r = emit_counted(event, payload_json);
  // The stream count is dropped; only success or the error text is kept.
  if (!r) return tl::unexpected(r.error());
  return {};
}

void FakeShell::record_window(const char* op) {
  // Callers hold mu_; window_calls_ is not locked here.
  window_calls_.push_back(op);
}

tl::expected<void, std::string> FakeShell::window_show() {
  std::lock_guard lock(mu_);
  record_window("show");
  visible_ = true;
  return {};
}

tl::expected<void, std::string> FakeShell::window_hide() {
  std::lock_guard lock(mu_);
  record_window("hide");
  visible_ = false;
  return {};
}

tl::expected<void, std::string> FakeShell::window_minimize() {
  std::lock_guard lock(mu_);
  record_window("minimize");
  return {};
}

tl::expected<void, std::string> FakeShell::window_toggle_maximize() {
  std::lock_guard lock(mu_);
  maximized_ = !maximized_;
  // Starting unmaximized, two toggles record "maximize" then "unmaximize".
  record_window(maximized_ ? "maximize" : "unmaximize");
  return {};
}

tl::expected<void, std::string> FakeShell::window_close() {
  // The close rule runs on the UI thread, as the desktop's delete-event does.
  std::function<bool()> rule;
  {
    std::lock_guard lock(mu_);
    // The rule is copied and mu_ released before it runs, because run_and_wait blocks until the UI
    // thread is done, and a rule that called any locking method here would otherwise deadlock.
    rule = close_rule_;
  }
  bool may_close = false;
  // With no rule set, may_close stays false and the call is recorded as "close_hidden".
  if (rule) ui_.run_and_wait([&] { may_close = rule(); });
  std::lock_guard lock(mu_);
  // A real host ends the program when the window may close; here the window only goes away.
  record_window(may_close ? "close" : "close_hidden");
  // Either way the window counts as hidden afterwards.
  visible_ = false;
  return {};
}

tl::expected<void, std::string> FakeShell::window_start_drag() {
  std::lock_guard lock(mu_);
  record_window("start_drag");
  return {};
}

bool FakeShell::window_visible() {
  std::lock_guard lock(mu_);
  return visible_;
}

void FakeShell::set_close_rule(std::function<bool()> may_close) {
  std::lock_guard lock(mu_);
  close_rule_ = std::move(may_close);
}

DialogAnswer FakeShell::next_dialog(nlohmann::ordered_json call) {
  std::lock_guard lock(mu_);
  DialogAnswer a;  // no scripted answer: the user cancelled
  // Answers are used first in, first out: one scripted Picked answer followed by two picks records
  // "picked" then "cancelled".
  if (!dialog_answers_.empty()) {
    a = dialog_answers_.front();
    dialog_answers_.pop_front();
  }
  // Only the answer's kind is recorded next to the call's arguments, not its path or error.
  call["answer"] = dialog_kind_name(a.kind);
  dialogs_.push_back(std::move(call));
  return a;
}

DialogAnswer FakeShell::pick_folder(std::string_view title) {
  return next_dialog({{"dialog", "pick_folder"}, {"title", std::string(title)}});
}

DialogAnswer FakeShell::pick_open_file(std::string_view title, std::string_view pattern) {
  return next_dialog({{"dialog", "pick_open_file"}, {"title", std::string(title)}, {"pattern", std::string(pattern)}});
}

DialogAnswer FakeShell::pick_save_file(std::string_view title, std::string_view suggested_name) {
  return next_dialog(
      {{"dialog", "pick_save_file"}, {"title", std::string(title)}, {"suggestedName", std::string(suggested_name)}});
}

tl::expected<void, std::string> FakeShell::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_urls_.push_back(std::string(url));
  return {};
}

tl::expected<void, std::string> FakeShell::open_path(std::string_view path) {
  std::lock_guard lock(mu_);
  opened_paths_.push_back(std::string(path));
  return {};
}

void FakeShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  notifications_.push_back({{"title", std::string(title)}, {"body", std::string(body)}});
}

tl::expected<bool, std::string> FakeShell::autostart_is_enabled() {
  std::lock_guard lock(mu_);
  return autostart_;
}

tl::expected<void, std::string> FakeShell::autostart_set(bool enabled) {
  std::lock_guard lock(mu_);
  autostart_ = enabled;
  // Every call is logged, even one that sets the value already in place.
  autostart_calls_.push_back(enabled);
  return {};
}

void FakeShell::set_tray_tooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  tooltip_ = std::string(text);
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  // quit is called only after mu_ is released.
  ui_.quit(code);
}

void FakeShell::script_dialog(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(answer));
}

nlohmann::ordered_json FakeShell::recorded() {
  std::lock_guard lock(mu_);
  // A snapshot taken under the lock; the arrays are copied into the result, so later calls do not
  // change it.
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["events"] = events_;
  r["windowCalls"] = window_calls_;
  r["windowVisible"] = visible_;
  r["dialogs"] = dialogs_;
  r["notifications"] = notifications_;
  r["openedUrls"] = opened_urls_;
  r["openedPaths"] = opened_paths_;
  r["autostart"] = autostart_;
  r["autostartCalls"] = autostart_calls_;
  r["trayTooltip"] = tooltip_;
  return r;
}

void FakeShell::clear() {
  std::lock_guard lock(mu_);
  for (auto* a : {&events_, &window_calls_, &dialogs_, &notifications_, &opened_urls_, &opened_paths_, &autostart_calls_})
    *a = nlohmann::ordered_json::array();
  dialog_answers_.clear();
}

}  // namespace astel::testhost
