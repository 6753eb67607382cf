/*
 * Carries the command bridge that both hosts share. new_bridge_key draws the per-start key and
 * bridge_key_matches checks a presented one; parse_invoke_request turns a request body into an
 * InvokeRequest, which invoke_command routes to a shell service or to dispatch_command, with one
 * ReplySink receiving the answer. envelope_text and event_frame serialise replies and events as
 * compact JSON for the hosts to send.
 */
#include "shell/bridge.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "shell/shell_services.h"
#include "util/json_keys.h"
#include "util/utf8.h"

namespace astel {

std::string new_bridge_key() {
  unsigned char raw[16];
  // Failing to get random bytes throws instead of returning a weaker key.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the bridge key");
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    // Each byte gives two digits, high nibble first: 0xa7 becomes "a7", so 16 bytes make 32
    // characters.
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

bool bridge_key_matches(std::string_view presented, std::string_view key) {
  // An empty key never matches; the length check comes first, so CRYPTO_memcmp compares equal
  // lengths only and its time does not depend on where the bytes differ.
  return !key.empty() && presented.size() == key.size() &&
         CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

tl::expected<InvokeRequest, std::string> parse_invoke_request(std::string_view body) {
  // A body that to_valid_utf8 would change is refused before any JSON parsing.
  if (to_valid_utf8(body) != body) return tl::unexpected(std::string("request body is not valid UTF-8"));
  // Objects that repeat a key are marked, so typed argument readers (settings) can refuse them.
  auto parsed = parse_json_marking_duplicates(body);
  if (!parsed) return tl::unexpected("request body is not JSON: " + parsed.error());
  nlohmann::json doc = std::move(*parsed);
  if (!doc.is_object()) return tl::unexpected(std::string("request body must be a JSON object"));
  InvokeRequest req;
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return tl::unexpected(std::string("request needs a text \"cmd\""));
  req.cmd = cmd->get<std::string>();
  auto args = doc.find("args");
  // Absent or null args become {}, so req.args is always an object for the command readers.
  if (args == doc.end() || args->is_null()) {
    req.args = nlohmann::json::object();
  } else if (args->is_object()) {
    req.args = std::move(*args);
  } else {
    return tl::unexpected(std::string("\"args\" must be a JSON object"));
  }
  // A key that is not a string is dropped, leaving req.key empty as if absent.
  if (auto key = doc.find("key"); key != doc.end() && key->is_string()) req.key = key->get<std::string>();
  return req;
}

void invoke_command(AppContext& ctx, ShellServices& services, const InvokeRequest& req, ReplySink reply) {
  if (is_shell_service(req.cmd)) return serve_shell_service(ctx, services, req, std::move(reply));
  // dispatch_command either keeps the sink (handled) or leaves it untouched (unknown name).
  auto shared = std::make_shared<ReplySink>(std::move(reply));
  bool handled = dispatch_command(ctx, req.cmd, req.args, [shared](CommandReply r) { (*shared)(std::move(r)); });
  if (!handled) (*shared)(CommandReply{false, command_not_found_text(req.cmd)});
}

std::string envelope_text(const CommandReply& reply) {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  env["ok"] = reply.ok;
  env["value"] = reply.value;
  // Compact output without ASCII escaping; with the replace handler, invalid UTF-8 in strings
  // becomes U+FFFD instead of throwing.
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> event_frame(std::string_view event, std::string_view payload_json) {
  nlohmann::ordered_json payload;
  try {
    // Parsed into ordered JSON so the frame keeps the payload's key order; the event name is not
    // checked here.
    payload = nlohmann::ordered_json::parse(payload_json);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["event"] = std::string(event);
  frame["payload"] = std::move(payload);
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace astel
