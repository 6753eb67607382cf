/*
 * Turns one JSON test request into one call of the back end's event senders. The request's "kind"
 * picks the branch, which reads the fields that kind needs through the integer and text helpers
 * and returns the first failing check's text at once, so a request of the wrong shape emits
 * nothing. Fields are checked in order, so an outbox_queued request lacking both "error" and
 * "retryAt" reports only "error". Only mail_sync passes on the sender's own result; every other
 * kind succeeds once its fields pass.
 */
#include "shell/testhost/send_event.h"

#include <optional>

#include "events/events.h"

namespace astel::testhost {
namespace {

using Json = nlohmann::json;

// Fails when the key is absent or the value is not an integer, so floats, text, booleans and null
// are all refused.
tl::expected<int64_t, std::string> integer(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return tl::unexpected(std::string("needs an integer \"") + key + "\"");
  // nlohmann keeps non-negative numbers as unsigned, so 9223372036854775808 is an integer here but
  // does not fit int64_t; it is refused rather than converted.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return tl::unexpected(std::string("\"") + key + "\" is out of range");
  return it->get<int64_t>();
}

// An empty text is accepted; only absence or a non-text value fails.
tl::expected<std::string, std::string> text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return tl::unexpected(std::string("needs a text \"") + key + "\"");
  return it->get<std::string>();
}

}  // namespace

tl::expected<void, std::string> send_event(ShellPort* shell, const Json& request) {
  auto kind = text(request, "kind");
  if (!kind) return tl::unexpected(kind.error());

  if (*kind == "connection_state") {
    auto id = integer(request, "accountId");
    if (!id) return tl::unexpected(id.error());
    auto state = text(request, "state");
    if (!state) return tl::unexpected(state.error());
    emit_connection_state(shell, *id, *state);
    return {};
  }
  if (*kind == "mail_sync") {
    auto id = integer(request, "accountId");
    if (!id) return tl::unexpected(id.error());
    return emit_mail_sync(shell, *id);
  }
  if (*kind == "outbox_status") {
    auto id = integer(request, "id");
    if (!id) return tl::unexpected(id.error());
    auto status = text(request, "status");
    if (!status) return tl::unexpected(status.error());
    std::optional<std::string> error;
    auto e = request.find("error");
    // "error" must be present: null means no error and becomes an empty optional, text is passed
    // on, and a missing key is refused rather than read as null.
    if (e == request.end() || !(e->is_null() || e->is_string()))
      return tl::unexpected(std::string("needs \"error\": a text or null"));
    // Null falls through here, leaving error empty.
    if (e->is_string()) error = e->get<std::string>();
    auto a = request.find("appendFailed");
    if (a == request.end() || !a->is_boolean()) return tl::unexpected(std::string("needs a bool \"appendFailed\""));
    emit_outbox_status(shell, *id, *status, error, a->get<bool>());
    return {};
  }
  if (*kind == "outbox_queued") {
    auto id = integer(request, "id");
    if (!id) return tl::unexpected(id.error());
    auto error = text(request, "error");
    if (!error) return tl::unexpected(error.error());
    auto retry_at = integer(request, "retryAt");
    if (!retry_at) return tl::unexpected(retry_at.error());
    emit_outbox_queued(shell, *id, *error, *retry_at);
    return {};
  }
  if (*kind == "ops_failed") {
    auto account = integer(request, "accountId");
    if (!account) return tl::unexpected(account.error());
    // messageId must be present too; null sends the event without a message.
    auto m = request.find("messageId");
    if (m == request.end() || !(m->is_null() || m->is_number_integer()))
      return tl::unexpected(std::string("needs \"messageId\": an integer or null"));
    std::optional<int64_t> message;
    if (!m->is_null()) {
      // Read again through integer() so the out-of-range check of unsigned values also applies
      // here.
      auto id = integer(request, "messageId");
      if (!id) return tl::unexpected(id.error());
      message = *id;
    }
    auto op_kind = text(request, "opKind");
    if (!op_kind) return tl::unexpected(op_kind.error());
    auto error = text(request, "error");
    if (!error) return tl::unexpected(error.error());
    emit_ops_failed(shell, *account, message, *op_kind, *error);
    return {};
  }
  if (*kind == "tray_check") {
    emit_tray_check(shell);
    return {};
  }
  if (*kind == "tray_compose") {
    emit_tray_compose(shell);
    return {};
  }
  // Kinds are matched exactly, so "Tray_check" lands here.
  return tl::unexpected("unknown kind: " + *kind);
}

}  // namespace astel::testhost
