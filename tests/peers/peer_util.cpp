#include "peers/peer_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace astel::test {

// Binding to port 0 makes the kernel assign a free port, but the socket is closed before
// returning, so the port may be taken again before the caller binds it.
uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tries a TCP connect every 50 ms until one succeeds or timeout_ms passes; a zero or negative
// timeout returns false without trying.
bool wait_for_port(uint16_t port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (r == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool listens_on(int pid, uint16_t port) {
  // /proc/net/tcp: "sl local_address rem_address st ... inode"; 0100007F is 127.0.0.1, 0A LISTEN.
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  // Skips the header line; the loop stops at the first matching row.
  std::getline(tcp, line);
  while (inode.empty() && std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, address, remote, state, skip;
    fields >> sl >> address >> remote >> state;
    if (address != local || state != "0A") continue;
    for (int i = 0; i < 5; ++i) fields >> skip;  // tx:rx tr:when retrnsmt uid timeout
    fields >> inode;
  }
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code ec;
  // With ec, a missing or unreadable fd folder yields no entries instead of throwing.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec).string() == socket) return true;
  }
  return false;
}

// Polls every 20 ms and checks once more after the limit, so a condition that turns true during
// the last sleep still counts; a zero limit means exactly one check.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_data) {
  CommandResult res;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except the copies dup2 places at 0, 1 and 2,
  // which lose the flag. If a pipe cannot be made, the result is returned as constructed.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0].
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    res.err = "cannot start " + argv[0];
    return res;
  }
  // Feed stdin and drain both outputs together so no pipe fills up.
  std::size_t in_off = 0;
  // Empty input closes the child's stdin at once so it reads end of file; otherwise the write end
  // is made nonblocking so a full pipe cannot stall the loop.
  if (stdin_data.empty()) {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  // Runs until both outputs hit end of file or a read error and input is done or abandoned; each
  // read returning 0 or less retires that stream.
  while (out_open || err_open || in_pipe[1] >= 0) {
    pollfd p[3];
    int n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_open) { p[n] = {out_pipe[0], POLLIN, 0}; oi = n++; }
    if (err_open) { p[n] = {err_pipe[0], POLLIN, 0}; ei = n++; }
    if (in_pipe[1] >= 0) { p[n] = {in_pipe[1], POLLOUT, 0}; ii = n++; }
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, n, -1) < 0) continue;
    if (oi >= 0 && p[oi].revents) {
      ssize_t r = ::read(out_pipe[0], buf, sizeof buf);
      if (r > 0) res.out.append(buf, r); else out_open = false;
    }
    if (ei >= 0 && p[ei].revents) {
      ssize_t r = ::read(err_pipe[0], buf, sizeof buf);
      if (r > 0) res.err.append(buf, r); else err_open = false;
    }
    if (ii >= 0 && p[ii].revents) {
      ssize_t r = ::write(in_pipe[1], stdin_data.data() + in_off, stdin_data.size() - in_off);
      if (r > 0) in_off += r;
      // A failed write, for example after the child closed its stdin, stops the input while the
      // outputs are still drained.
      if (r <= 0 || in_off == stdin_data.size()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

std::string run_checked(const std::vector<std::string>& argv, const std::string& stdin_data) {
  CommandResult r = run_command(argv, stdin_data);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    // The message carries the command line, its exit code, stdout and stderr.
    throw std::runtime_error("command failed (" + std::to_string(r.exit_code) + "): " + cmd + "\n" + r.out + r.err);
  }
  return r.out;
}

int run_self_under_secret_service(const char* marker, const std::string& filter, bool bare_bus) {
  // The script is found next to this source's compile-time path, and /proc/self/exe names the
  // running binary however it was started. The marker is prepended to the inherited environment,
  // and bare_bus adds --none before the binary.
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "secret_service.sh").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {script};
  if (bare_bus) argv.push_back("--none");
  argv.insert(argv.end(), {self, "--gtest_filter=" + filter});
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string set = std::string(marker) + "=1";
  std::vector<char*> env = {set.data()};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  // Its output goes where this test's goes.
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  int status = 0;
  // Waits out EINTR; returns -1 when spawning fails or the child was ended by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Any value of the marker counts.
bool inside_secret_service(const char* marker) { return std::getenv(marker) != nullptr; }

PeerProcess::PeerProcess(const std::string& name, const std::vector<std::string>& argv, const std::string& out_path,
                         const std::function<std::optional<uint16_t>()>& listening_port) {
  // Emptied before the fork: a restart on the same file must not read the last run's port.
  write_file(out_path, "");
  // Made before the fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork for the " + name);
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::optional<uint16_t> port;
  int status = 0;
  bool ended = false;
  try {
    // Polls every 20 ms for up to 15 seconds, asking the probe first, so a port reported just
    // before an exit still counts; ended is set only when waitpid reaped the child, which tells
    // the cleanup below not to kill it again.
    while (!(port = listening_port()) && !(ended = ::waitpid(pid_, &status, WNOHANG) == pid_) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } catch (...) {
    port.reset();  // a port it cannot have written is a failed start too
  }
  if (port) {
    port_ = *port;
    return;
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  throw std::runtime_error(name + " did not start: " + read_file(out_path));
}

// Signals only the child itself, not a group, and gives it five seconds after SIGTERM before
// SIGKILL.
PeerProcess::~PeerProcess() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string read_file(const std::string& path) {
  // A missing file reads as empty text rather than failing.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  // Creates or truncates the file and throws when it cannot be opened or written.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace astel::test
