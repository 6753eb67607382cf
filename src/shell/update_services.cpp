/*
 * Builds the shipped updater configuration and serves the shell's check, install and relaunch
 * through the updater. The server and key come from build macros that default to empty, and
 * updates count as enabled only when a server is set.
 */
#include "shell/update_services.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "util/log.h"

#ifndef ASTEL_UPDATE_SERVER
#define ASTEL_UPDATE_SERVER ""
#endif
#ifndef ASTEL_UPDATE_PUBLIC_KEY
#define ASTEL_UPDATE_PUBLIC_KEY ""
#endif

namespace astel {

std::string own_executable_path() {
  std::error_code ec;
  // Works only where /proc exists; on any error the path is empty, and relaunch then refuses.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

UpdaterConfig shipped_updater_config(net::TlsSettings tls) {
  UpdaterConfig c;
  c.server = ASTEL_UPDATE_SERVER;
  c.public_key = ASTEL_UPDATE_PUBLIC_KEY;
  c.current_version = std::string(app_version());
  c.executable = own_executable_path();
  c.tls = std::move(tls);
  return c;
}

UpdateServices::UpdateServices(UpdaterConfig config, std::vector<std::string> argv)
    : executable_(config.executable), enabled_(!config.server.empty()), updater_(std::move(config)), argv_(std::move(argv)) {}

tl::expected<std::optional<std::string>, std::string> UpdateServices::check_update() {
  auto offer = updater_.check();
  if (!offer) {
    log::module("astel_lib::shell").warn("{}", offer.error());
    return tl::unexpected(offer.error());
  }
  // No update on offer is a success carrying no version.
  if (!*offer) return std::optional<std::string>();
  return std::optional<std::string>((*offer)->version);
}

tl::expected<void, std::string> UpdateServices::install_update() {
  auto r = updater_.install();
  if (!r) log::module("astel_lib::shell").warn("Обновление не установлено: {}", r.error());
  return r;
}

tl::expected<void, std::string> UpdateServices::relaunch() {
  if (executable_.empty()) return tl::unexpected(std::string("Не удалось перезапустить: путь программы неизвестен"));
  std::vector<char*> args;
  // The pointers refer into argv_'s strings, which outlive the call; execv needs the list to end
  // with a null pointer.
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  // Flushed first because execv replaces the process and unwritten stdio output would be lost.
  std::fflush(nullptr);
  ::execv(executable_.c_str(), args.data());
  // Reached only when execv fails; on success it never returns.
  return tl::unexpected(std::string("Не удалось перезапустить: ") + std::strerror(errno));
}

}  // namespace astel
