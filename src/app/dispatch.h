// The command dispatch of the UI protocol: the 55 command names, where each runs, and the reply envelope.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/context.h"

namespace astel {

// The reply envelope. ok=true: value is the command's JSON result. ok=false: value is an ErrorPayload
// object {code, message} or a JSON string (the shell's texts: unknown command, invalid arguments,
// failures of the window and start-with-desktop commands).
struct CommandReply {
  bool ok;
  nlohmann::ordered_json value;
};

// Called exactly once per handled command, from any thread.
using ReplySink = std::function<void(CommandReply)>;

// Called by the hosts on the UI thread. Returns false (and never calls reply) when name is none of the
// 55 commands; the host then replies {ok:false, value: command_not_found_text(name)}. Immediate commands
// reply before returning; task commands are handed to ctx.tasks and reply later.
bool dispatch_command(AppContext& ctx, std::string_view name, const nlohmann::json& args, ReplySink reply);

// "Command {} not found"
std::string command_not_found_text(std::string_view name);

// The 55 names, in the table's order (for the fuzz target that sends a body to every command).
std::vector<std::string_view> command_names();

}  // namespace astel
