// The set-up hook the host calls once on the UI thread after it has built the (hidden) main window.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "commands/context.h"

namespace astel {

// Runs the start-up steps in order on the UI thread. Returns the fatal error text on failure.
tl::expected<void, std::string> setup(AppContext& ctx, const std::vector<std::string>& args);

// True when an argument equals "--minimized" exactly.
bool has_minimized_flag(const std::vector<std::string>& args);

}  // namespace astel
