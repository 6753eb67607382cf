// The shell services of both hosts over the updater: check, install, and relaunch by exec.
#pragma once

#include <string>
#include <vector>

#include "shell/shell_services.h"
#include "shell/updater.h"

namespace astel {

// The running program's file, read at start (after an update the old file is gone from its path).
std::string own_executable_path();

// The shipped program's updater: the server and key are build settings, empty unless the build sets them.
UpdaterConfig shipped_updater_config(net::TlsSettings tls);

class UpdateServices final : public ShellServices {
 public:
  // argv: the program's own arguments, argv[0] included, for the relaunch.
  UpdateServices(UpdaterConfig config, std::vector<std::string> argv);

  bool updates_enabled() const override { return enabled_; }
  tl::expected<std::optional<std::string>, std::string> check_update() override;
  tl::expected<void, std::string> install_update() override;
  tl::expected<void, std::string> relaunch() override;

 private:
  std::string executable_;
  bool enabled_;
  Updater updater_;
  std::vector<std::string> argv_;
};

}  // namespace astel
