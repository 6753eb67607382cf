// Test-only: drives the back end's own event senders (events/events.h) from a JSON request, so
// the browser tests see exactly what those senders put on the wire.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace astel {
class ShellPort;
}

namespace astel::testhost {

// {"kind": "connection_state", "accountId": int, "state": text}
// {"kind": "mail_sync", "accountId": int}
// {"kind": "outbox_status", "id": int, "status": text, "error": text|null, "appendFailed": bool}
// {"kind": "outbox_queued", "id": int, "error": text, "retryAt": int}
// {"kind": "ops_failed", "accountId": int, "messageId": int|null, "opKind": text, "error": text}
// {"kind": "tray_check"} | {"kind": "tray_compose"}
// Fails with a text for a request of the wrong shape, or the sender's own failure (mail_sync).
tl::expected<void, std::string> send_event(ShellPort* shell, const nlohmann::json& request);

}  // namespace astel::testhost
