// What both hosts share about the command bridge: the per-start key, the request body, the reply envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "app/dispatch.h"
#include "commands/context.h"

namespace astel {

// 16 random bytes as 32 lower-case hex digits, drawn fresh at each start.
std::string new_bridge_key();

// Constant-time comparison of a presented key with the start's key.
bool bridge_key_matches(std::string_view presented, std::string_view key);

struct InvokeRequest {
  std::string cmd;
  nlohmann::json args;             // always an object
  std::optional<std::string> key;  // the "key" member, when the body carries one
};

// Reads {"cmd": text, "args": object (absent or null = {}), "key"?: text}. The error is a text for the
// caller to refuse the request with: not UTF-8, not JSON, not an object, cmd missing, args not an object.
tl::expected<InvokeRequest, std::string> parse_invoke_request(std::string_view body);

class ShellServices;

// Runs the command on the calling (UI) thread through dispatch_command, or the shell service of that
// name; a name that is neither is answered {ok:false, "Command {} not found"} here.
void invoke_command(AppContext& ctx, ShellServices& services, const InvokeRequest& req, ReplySink reply);

// {"ok": bool, "value": ...} as compact JSON; invalid UTF-8 in strings is replaced.
std::string envelope_text(const CommandReply& reply);

// One event as the test host frames it: {"event": name, "payload": value}. The payload is parsed and
// written anew so a frame is always one line of valid JSON; absent when payload_json is not JSON.
std::optional<std::string> event_frame(std::string_view event, std::string_view payload_json);

}  // namespace astel
