#include "app/dispatch.h"

#include <fmt/format.h>

namespace astel {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool dispatch_command(AppContext& ctx, std::string_view name, const nlohmann::json& args, ReplySink reply) {
  return false;
}

}  // namespace astel
