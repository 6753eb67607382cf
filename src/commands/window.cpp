/*
 * Each window and autostart command fails with one fixed text when there is no shell, and
 * otherwise forwards to it. Opening a link checks the URL before looking for the shell, so a bad
 * link is BAD_URL even without a window.
 */
#include "commands/window.h"

#include "ports/shell_port.h"
#include "util/ascii.h"

namespace astel {
namespace {

// An inclusive limit: 4095 bytes pass and 4096 fail.
constexpr std::size_t kMaxUrlBytes = 4095;

const std::string kNoWindow = "окно недоступно";

bool acceptable_url(std::string_view url) {
  const std::string lowered = ascii_lower(url.substr(0, 8));
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) return false;
  // NUL too: the desktop's handler takes a C string and would open a shorter link than was checked.
  if (url.find_first_of(std::string_view("\r\n \0", 4)) != std::string_view::npos) return false;
  return url.size() <= kMaxUrlBytes;
}

}  // namespace

tl::expected<void, std::string> win_minimize(ShellPort* shell) {
  if (shell == nullptr) return tl::unexpected(kNoWindow);
  return shell->window_minimize();
}

tl::expected<void, std::string> win_toggle_maximize(ShellPort* shell) {
  if (shell == nullptr) return tl::unexpected(kNoWindow);
  return shell->window_toggle_maximize();
}

tl::expected<void, std::string> win_close(ShellPort* shell) {
  if (shell == nullptr) return tl::unexpected(kNoWindow);
  return shell->window_close();
}

tl::expected<void, std::string> win_start_drag(ShellPort* shell) {
  if (shell == nullptr) return tl::unexpected(kNoWindow);
  return shell->window_start_drag();
}

tl::expected<bool, std::string> autostart_is_enabled(ShellPort* shell) {
  if (shell == nullptr) return tl::unexpected(kNoWindow);
  return shell->autostart_is_enabled();
}

tl::expected<void, std::string> autostart_set(ShellPort* shell, bool enabled) {
  if (shell == nullptr) return tl::unexpected(kNoWindow);
  return shell->autostart_set(enabled);
}

PayloadResult<void> shell_open_url(ShellPort* shell, std::string_view url) {
  if (!acceptable_url(url)) return tl::unexpected(error_payload_new("BAD_URL", "Недопустимая ссылка"));
  if (shell == nullptr) return tl::unexpected(error_payload_new("OPEN_FAILED", kNoWindow));
  // The shell's error text becomes the OPEN_FAILED message as it is.
  if (auto r = shell->open_url(url); !r) return tl::unexpected(error_payload_new("OPEN_FAILED", r.error()));
  return {};
}

}  // namespace astel
