/*
 * Checks whether the web processes' sandbox can run on this system: xdg-dbus-proxy must be
 * executable and bwrap must start the program true under the same kinds of mounts and namespaces.
 * The child's standard error goes into a pipe, read_until gathers at most kKeptComplaint bytes of
 * it and wait_until collects its status, both measured against one three-second deadline after
 * which the child is killed and reaped. Success is exit code 0; otherwise the reason is bwrap's
 * first complaint line, or failing that the signal or exit code.
 */
#include "shell/gtk/web_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

// Handed to posix_spawn so bwrap inherits this process's environment.
extern char** environ;

namespace astel::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// WebKit runs these by their build-time paths, never through PATH.
constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
constexpr auto kDeadline = std::chrono::seconds(3);
constexpr size_t kKeptComplaint = 512;

// Clamped to 0, so once the deadline passes poll returns at once instead of taking a negative
// timeout as waiting forever.
int ms_left(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// What the child writes to the pipe until it closes it or the deadline passes, at most kKeptComplaint bytes kept.
std::string read_until(int fd, Clock::time_point end) {
  std::string got;
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, ms_left(end));
    if (ready < 0 && errno == EINTR) continue;
    // 0 means the deadline arrived and a negative result is a real error; either way reading stops
    // with what was gathered.
    if (ready <= 0) return got;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file: every holder of the write end, bwrap among them, has closed it.
    if (n <= 0) return got;
    // Extra output is read and dropped so the child never blocks on a full pipe: with 500 bytes
    // kept, a 256-byte read appends 12, and later reads append nothing.
    got.append(buf, std::min(static_cast<size_t>(n), kKeptComplaint - got.size()));
  }
}

// The child's wait status once it ends before the deadline; killed and reaped otherwise.
std::optional<int> wait_until(pid_t pid, Clock::time_point end) {
  for (;;) {
    int status = 0;
    // WNOHANG with a 5 ms sleep, not a blocking wait, so the deadline can be enforced; 0 means the
    // child still runs.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

std::string first_line(const std::string& text) {
  // With no newline find gives npos and the whole text is kept; trailing carriage returns and
  // spaces are then trimmed.
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

tl::expected<void, std::string> web_sandbox_usable() {
  if (::access(kDbusProxy, X_OK) != 0) return tl::unexpected(std::string(kDbusProxy) + ": " + std::strerror(errno));
  int err[2];
  // Both ends are close-on-exec; dup2 in the child clears that flag on the copy, so bwrap gets the
  // pipe only as its standard error.
  if (::pipe2(err, O_CLOEXEC) != 0) return tl::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null, so only error messages reach the pipe.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The namespaces and mounts a web process gets; only the root is the host's own, read-only.
  const char* argv[] = {kBwrap,          "--ro-bind",     "/",           "/",           "--dev",
                        "/dev",          "--proc",        "/proc",       "--tmpfs",     "/tmp",
                        "--unshare-uts", "--unshare-ipc", "--unshare-pid", "--unshare-net", "--",
                        "true",          nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned).
  int spawned = ::posix_spawn(&pid, kBwrap, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(err[0]);
    return tl::unexpected(std::string(kBwrap) + ": " + std::strerror(spawned));
  }
  // One deadline covers both reading and waiting, so the check lasts about three seconds at most,
  // plus the kill.
  const auto end = Clock::now() + kDeadline;
  std::string complaint = first_line(read_until(err[0], end));
  ::close(err[0]);
  auto status = wait_until(pid, end);
  if (!status) return tl::unexpected(std::string("bwrap не ответил за 3 с"));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  // bwrap's own message explains the failure better than its status, so it is preferred when
  // present.
  if (!complaint.empty()) return tl::unexpected(complaint);
  if (WIFSIGNALED(*status)) return tl::unexpected("bwrap завершён сигналом " + std::to_string(WTERMSIG(*status)));
  return tl::unexpected("bwrap завершился с кодом " + std::to_string(WEXITSTATUS(*status)));
}

}  // namespace astel::gtk
