// The events the back end pushes to the page, with their exact payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel {

class ShellPort;

inline constexpr std::string_view kEventMailSync = "mail:sync";
inline constexpr std::string_view kEventConnectionState = "account:connection_state";
inline constexpr std::string_view kEventOutboxStatus = "outbox:status";
inline constexpr std::string_view kEventTrayCheck = "tray:check";
inline constexpr std::string_view kEventTrayCompose = "tray:compose";
inline constexpr std::string_view kEventOpsFailed = "ops:failed";

inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateOffline = "offline";
inline constexpr std::string_view kStateReauth = "reauth";

// Sends one event: checks the name, passes the payload on. Fails with a text for an invalid name,
// a missing shell or a failed delivery.
tl::expected<void, std::string> emit_event(ShellPort* shell, std::string_view name, std::string payload_json);

// {"accountId":7,"state":"offline"}. Never fails towards the caller; a failure is logged at WARN.
void emit_connection_state(ShellPort* shell, int64_t account_id, std::string_view state);

// The bare account id. The failure goes to the caller.
tl::expected<void, std::string> emit_mail_sync(ShellPort* shell, int64_t account_id);

// {"id":..,"status":..,"error":..|null,"appendFailed":..}. A failure is dropped.
void emit_outbox_status(ShellPort* shell, int64_t outbox_id, std::string_view status,
                        const std::optional<std::string>& error, bool append_failed);

// {"id":..,"status":"queued","error":..,"appendFailed":false,"retryAt":..}: the try failed and the
// message waits for the next one at retry_at (Unix seconds). A failure is dropped.
void emit_outbox_queued(ShellPort* shell, int64_t outbox_id, const std::string& error, int64_t retry_at);

// {"accountId":..,"messageId":..|null,"kind":..,"error":..}: a queued change the server refused for
// good; kind is the queue row's op_type. A failure is dropped.
void emit_ops_failed(ShellPort* shell, int64_t account_id, std::optional<int64_t> message_id, std::string_view kind,
                     std::string_view error);

// Payload null. A failure is dropped.
void emit_tray_check(ShellPort* shell);
void emit_tray_compose(ShellPort* shell);

}  // namespace astel
