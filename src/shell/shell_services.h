// Shell services of the page: the application version, the update check and install, the relaunch and
// notifications. They travel over the command bridge under names that hold a ':', which no command
// name can, and both hosts serve them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/dispatch.h"
#include "commands/context.h"
#include "shell/bridge.h"

namespace astel {

// What differs between the hosts. Methods that reach the network run on a task thread.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Whether this build has an update server to ask at all.
  virtual bool updates_enabled() const = 0;
  // The newer version on offer, or none. A failure is a text.
  virtual tl::expected<std::optional<std::string>, std::string> check_update() = 0;
  // Downloads, verifies and installs the update the last check found.
  virtual tl::expected<void, std::string> install_update() = 0;
  // Starts the (new) executable in place of this process, with the same arguments.
  virtual tl::expected<void, std::string> relaunch() = 0;
};

// The version this program was built as.
std::string_view app_version();

// Whether name is a shell service name (it starts with "shell:").
bool is_shell_service(std::string_view name);

// Answers one shell service request: a value, or a failure text. An unknown "shell:" name is answered
// with the not-found text of commands.
void serve_shell_service(AppContext& ctx, ShellServices& services, const InvokeRequest& req, ReplySink reply);

}  // namespace astel
