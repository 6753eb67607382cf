#include "events/events.h"

#include <nlohmann/json.hpp>

#include "ports/shell_port.h"
#include "util/log.h"

namespace astel {
namespace {

// Texts from servers may carry any bytes; the page gets valid UTF-8.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json outbox_payload(int64_t outbox_id, std::string_view status,
                                      const std::optional<std::string>& error, bool append_failed) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = outbox_id;
  payload["status"] = std::string(status);
  payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  payload["appendFailed"] = append_failed;
  return payload;
}

}  // namespace

tl::expected<void, std::string> emit_event(ShellPort* shell, std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) return tl::unexpected(std::string("invalid event name"));
  if (shell == nullptr) return tl::unexpected(std::string("no window to send to"));
  return shell->emit(name, std::move(payload_json));
}

void emit_connection_state(ShellPort* shell, int64_t account_id, std::string_view state) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["accountId"] = account_id;
  payload["state"] = std::string(state);
  auto r = emit_event(shell, kEventConnectionState, dump(payload));
  if (!r) {
    log::module("astel_lib::events").warn("Не удалось отправить событие {}: {}", kEventConnectionState, r.error());
  }
}

tl::expected<void, std::string> emit_mail_sync(ShellPort* shell, int64_t account_id) {
  return emit_event(shell, kEventMailSync, std::to_string(account_id));
}

void emit_outbox_status(ShellPort* shell, int64_t outbox_id, std::string_view status,
                        const std::optional<std::string>& error, bool append_failed) {
  (void)emit_event(shell, kEventOutboxStatus, dump(outbox_payload(outbox_id, status, error, append_failed)));
}

void emit_outbox_queued(ShellPort* shell, int64_t outbox_id, const std::string& error, int64_t retry_at) {
  auto payload = outbox_payload(outbox_id, "queued", error, false);
  payload["retryAt"] = retry_at;
  (void)emit_event(shell, kEventOutboxStatus, dump(payload));
}

void emit_ops_failed(ShellPort* shell, int64_t account_id, std::optional<int64_t> message_id, std::string_view kind,
                     std::string_view error) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["accountId"] = account_id;
  payload["messageId"] = message_id ? nlohmann::ordered_json(*message_id) : nlohmann::ordered_json(nullptr);
  payload["kind"] = std::string(kind);
  payload["error"] = std::string(error);
  (void)emit_event(shell, kEventOpsFailed, dump(payload));
}

void emit_tray_check(ShellPort* shell) { (void)emit_event(shell, kEventTrayCheck, "null"); }

void emit_tray_compose(ShellPort* shell) { (void)emit_event(shell, kEventTrayCompose, "null"); }

}  // namespace astel
