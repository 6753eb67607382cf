/*
 * Records what the core asks of the shell, under one mutex, into a text log (`calls_`) and into
 * JSON lists by kind that `recorded()` gathers for the test host. State-changing calls take `mu_`
 * and then go through `record()` or `window_op()`, which expect the lock to be held already.
 * Caller code (the deliver hook, the close rule, tray handlers, the exit hook) is read or copied
 * under the lock and then run with it released, because `std::mutex` is not recursive and that
 * code may call back into the shell. Tests inject failures and dialog answers through the
 * test-side setters.
 */
#include "support/fake_shell.h"

namespace astel::testing {
namespace {

// Gives the answer kind its spelling in the dialogs log; a value outside the four enumerators
// falls through the switch and is logged as "cancelled".
const char* dialog_kind_name(DialogAnswer::Kind k) {
  switch (k) {
    case DialogAnswer::Kind::Picked: return "picked";
    case DialogAnswer::Kind::Cancelled: return "cancelled";
    case DialogAnswer::Kind::Closed: return "closed";
    case DialogAnswer::Kind::NotLocal: return "notLocal";
  }
  return "cancelled";
}

nlohmann::ordered_json filter_json(const FileFilter& f) {
  return {{"name", f.name}, {"extensions", f.extensions}};
}
}  // namespace

// The caller must hold `mu_`; this touches `calls_` unguarded.
void FakeShell::record(std::string call) { calls_.push_back(std::move(call)); }

// Name and payload are checked before the lock. So an invalid event is refused even when
// `fail_emits` is set, and the injected error only applies to well-formed emits.
tl::expected<void, std::string> FakeShell::emit(std::string_view event, std::string payload_json) {
  // The same checks as the desktop host.
  if (!is_valid_event_name(event)) return tl::unexpected("invalid event name: " + std::string(event));
  if (!nlohmann::ordered_json::accept(payload_json)) return tl::unexpected(std::string("event payload is not JSON"));
  {
    std::lock_guard lock(mu_);
    if (emit_error_) return tl::unexpected(*emit_error_);
  }
  // The hook runs with the lock released, so delivery may call back into the shell. A failing
  // delivery returns here, before anything is recorded.
  if (hooks_.deliver) {
    if (auto r = hooks_.deliver(event, payload_json); !r) return r;
  }
  std::lock_guard lock(mu_);
  record("emit " + std::string(event) + " " + payload_json);
  events_.emplace_back(std::string(event), std::move(payload_json));
  return {};
}

// Without a hook, `fn` runs at once on the calling thread, so tests see its effects as soon as
// this returns.
void FakeShell::run_on_ui(std::function<void()> fn) {
  if (hooks_.run_on_ui) hooks_.run_on_ui(std::move(fn));
  else fn();
}

// The caller must hold `mu_`. It logs the method name in `calls_` and the shorter entry in
// `windowCalls`, and never fails.
tl::expected<void, std::string> FakeShell::window_op(const char* call, const char* entry) {
  record(call);
  window_calls_.push_back(entry);
  return {};
}

tl::expected<void, std::string> FakeShell::window_show() {
  std::lock_guard lock(mu_);
  visible_ = true;
  return window_op("window_show", "show");
}

tl::expected<void, std::string> FakeShell::window_hide() {
  std::lock_guard lock(mu_);
  visible_ = false;
  return window_op("window_hide", "hide");
}

tl::expected<void, std::string> FakeShell::window_minimize() {
  std::lock_guard lock(mu_);
  return window_op("window_minimize", "minimize");
}

tl::expected<void, std::string> FakeShell::window_toggle_maximize() {
  std::lock_guard lock(mu_);
  maximized_ = !maximized_;
  // `maximized_` is flipped first, so the first call from a fresh shell logs "maximize" and the
  // next "unmaximize".
  return window_op("window_toggle_maximize", maximized_ ? "maximize" : "unmaximize");
}

// The rule and tray flag are copied under the lock and the rule runs outside it, so a rule that
// asks `tray_present()` or `window_visible()` does not deadlock. With a rule set, the tray flag is
// ignored.
bool FakeShell::may_close() {
  std::function<bool()> rule;
  bool tray = false;
  {
    std::lock_guard lock(mu_);
    rule = close_rule_;
    tray = tray_;
  }
  if (!rule) return !tray;
  bool may = false;
  run_on_ui([&] { may = rule(); });
  return may;
}

tl::expected<void, std::string> FakeShell::window_close() {
  // Called before this method takes `mu_`, because `may_close` locks it too. The window is hidden
  // whatever the answer; only the logged entry differs.
  bool may = may_close();
  std::lock_guard lock(mu_);
  visible_ = false;
  return window_op("window_close", may ? "close" : "close_hidden");
}

tl::expected<void, std::string> FakeShell::window_start_drag() {
  std::lock_guard lock(mu_);
  return window_op("window_start_drag", "start_drag");
}

bool FakeShell::window_visible() {
  std::lock_guard lock(mu_);
  return visible_;
}

void FakeShell::set_close_rule(std::function<bool()> may_close) {
  std::lock_guard lock(mu_);
  close_rule_ = std::move(may_close);
}

bool FakeShell::tray_present() {
  std::lock_guard lock(mu_);
  return tray_;
}

DialogAnswer FakeShell::next_dialog(std::string call, nlohmann::ordered_json entry) {
  std::lock_guard lock(mu_);
  DialogAnswer a;
  // With nothing scripted, the default `DialogAnswer` is returned. The answer's kind is stored in
  // the entry, so the log shows what each dialog returned.
  if (!dialog_answers_.empty()) {
    a = dialog_answers_.front();
    dialog_answers_.pop_front();
  }
  entry["answer"] = dialog_kind_name(a.kind);
  dialogs_.push_back(std::move(entry));
  record(std::move(call));
  return a;
}

DialogAnswer FakeShell::pick_folder(std::string_view title) {
  return next_dialog("pick_folder " + std::string(title), {{"dialog", "pick_folder"}, {"title", std::string(title)}});
}

DialogAnswer FakeShell::pick_open_file(std::string_view title, const FileFilter& filter) {
  return next_dialog("pick_open_file " + std::string(title),
                     {{"dialog", "pick_open_file"}, {"title", std::string(title)}, {"filter", filter_json(filter)}});
}

DialogAnswer FakeShell::pick_save_file(std::string_view title, std::string_view suggested_name,
                                       const FileFilter& filter) {
  return next_dialog("pick_save_file " + std::string(title), {{"dialog", "pick_save_file"},
                                                             {"title", std::string(title)},
                                                             {"suggestedName", std::string(suggested_name)},
                                                             {"filter", filter_json(filter)}});
}

tl::expected<void, std::string> FakeShell::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  record("open_url " + std::string(url));
  opened_urls_.push_back(std::string(url));
  return {};
}

// Unlike `open_url`, this can fail: the call is logged first, but a failed path is not added to
// `openedPaths`.
tl::expected<void, std::string> FakeShell::open_path(std::string_view path) {
  std::lock_guard lock(mu_);
  record("open_path " + std::string(path));
  if (open_path_error_) return tl::unexpected(*open_path_error_);
  opened_paths_.push_back(std::string(path));
  return {};
}

void FakeShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  record("notify " + std::string(title));
  notifications_.push_back({{"title", std::string(title)}, {"body", std::string(body)}});
}

// Never fails; it reports the last value `autostart_set` stored, false at start.
tl::expected<bool, std::string> FakeShell::autostart_is_enabled() {
  std::lock_guard lock(mu_);
  return autostart_;
}

tl::expected<void, std::string> FakeShell::autostart_set(bool enabled) {
  std::lock_guard lock(mu_);
  record("autostart_set");
  autostart_ = enabled;
  autostart_calls_.push_back(enabled);
  return {};
}

tl::expected<void, std::string> FakeShell::tray_create(std::vector<TrayMenuEntry> menu, TrayHandlers handlers) {
  std::lock_guard lock(mu_);
  // Logged before the injected failure is checked. On failure the previous tray flag, menu and
  // handlers stay as they were.
  record("tray_create");
  if (tray_error_) return tl::unexpected(*tray_error_);
  tray_ = true;
  tray_menu_ = std::move(menu);
  tray_handlers_ = std::move(handlers);
  return {};
}

void FakeShell::set_tray_tooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  record("tooltip " + std::string(text));
  tooltip_ = std::string(text);
}

// The hook runs after the lock is released, so it may read the shell's logs.
void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    record("exit " + std::to_string(code));
  }
  if (hooks_.exit) hooks_.exit(code);
}

std::vector<std::string> FakeShell::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::events() {
  std::lock_guard lock(mu_);
  return events_;
}

nlohmann::ordered_json FakeShell::recorded() {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& [name, payload] : events_) {
    nlohmann::ordered_json frame = nlohmann::ordered_json::object();
    frame["event"] = name;
    // This cannot throw: `emit` only stores payloads that `accept` validated, so each event's
    // payload appears as JSON rather than text.
    frame["payload"] = nlohmann::ordered_json::parse(payload);  // checked by emit
    events.push_back(std::move(frame));
  }
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["events"] = std::move(events);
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

// Empties the logs and drops any scripted dialog answers. Window visibility, maximize state, tray,
// tooltip, autostart, the close rule and injected failures are kept.
void FakeShell::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  events_.clear();
  for (auto* a : {&window_calls_, &dialogs_, &notifications_, &opened_urls_, &opened_paths_, &autostart_calls_})
    *a = nlohmann::ordered_json::array();
  dialog_answers_.clear();
}

void FakeShell::fail_emits(std::string error) {
  std::lock_guard lock(mu_);
  emit_error_ = std::move(error);
}

void FakeShell::script_dialog(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(answer));
}

void FakeShell::set_tray_present(bool present) {
  std::lock_guard lock(mu_);
  tray_ = present;
}

void FakeShell::fail_tray_create(std::string error) {
  std::lock_guard lock(mu_);
  tray_error_ = std::move(error);
}

void FakeShell::fail_open_path(std::string error) {
  std::lock_guard lock(mu_);
  open_path_error_ = std::move(error);
}

std::vector<TrayMenuEntry> FakeShell::tray_menu() {
  std::lock_guard lock(mu_);
  return tray_menu_;
}

// The handler is copied under the lock and called through `run_on_ui` outside it. False when there
// is no tray or the tray has no menu handler; the id is copied into a string before the call.
bool FakeShell::choose_tray_entry(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    if (!tray_) return false;
    handler = tray_handlers_.on_menu;
  }
  if (!handler) return false;
  std::string chosen(id);
  run_on_ui([&] { handler(chosen); });
  return true;
}

// Same pattern as `choose_tray_entry`: false without a tray or without an activate handler.
bool FakeShell::activate_tray() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (!tray_) return false;
    handler = tray_handlers_.on_activate;
  }
  if (!handler) return false;
  run_on_ui(handler);
  return true;
}

}  // namespace astel::testing
