#include "util/user_files.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace astel {
namespace {

constexpr int kNotKept = -1;
std::atomic<int> g_kept{kNotKept};

// Read without changing it: umask(2) can only be read by setting it, which would give other threads'
// files the wrong mode for a moment.
mode_t current_umask() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

}  // namespace

void narrow_umask_keeping_users() {
  int before = static_cast<int>(::umask(077));
  int expected = kNotKept;
  g_kept.compare_exchange_strong(expected, before);
}

mode_t user_umask() {
  int kept = g_kept.load();
  return kept == kNotKept ? current_umask() : static_cast<mode_t>(kept);
}

tl::expected<void, std::error_code> make_user_dirs(const std::filesystem::path& dir) {
  auto last_error = [] { return tl::unexpected(std::error_code(errno, std::generic_category())); };
  std::filesystem::path level;
  for (const auto& part : dir) {
    if (part.empty()) continue;  // after a trailing separator
    level /= part;
    if (::mkdir(level.c_str(), 0700) == 0) {
      // Made under the program's own umask: the user's mode is set on it.
      if (::chmod(level.c_str(), user_dir_mode()) != 0) return last_error();
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return tl::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

void restore_user_umask() {
  int kept = g_kept.load();
  if (kept != kNotKept) ::umask(static_cast<mode_t>(kept));
}

}  // namespace astel
