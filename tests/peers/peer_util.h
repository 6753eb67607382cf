// Small pieces every test peer needs: a temporary folder, a free loopback port, a wait for a
// condition, running a program without a shell, a peer program's life, a rerun under a private Secret Service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace astel::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();

// Blocks until something accepts on 127.0.0.1:port; false after timeout_ms.
bool wait_for_port(uint16_t port, int timeout_ms);

// Whether process pid holds the socket listening on 127.0.0.1:port (from /proc), so a server
// that could not bind a chosen port is never mistaken for whatever took the port instead.
bool listens_on(int pid, uint16_t port);

// Polls done until it holds; false when it still does not after limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not run or died by a signal
  std::string out;     // standard output (standard error goes to err)
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the arguments as given; no shell is involved.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_data = {});

// run_command that throws std::runtime_error with the output when the exit code is not 0.
std::string run_checked(const std::vector<std::string>& argv, const std::string& stdin_data = {});

// Tests that need a real Secret Service run their own binary again under secret_service.sh here: on
// a private session bus with an unlocked gnome-keyring or, with bare_bus, with no Secret Service at
// all. The run gets only the tests of `filter` and the environment variable `marker` set, by which
// they know they are inside; its exit code, -1 when it could not run or died by a signal.
int run_self_under_secret_service(const char* marker, const std::string& filter, bool bare_bus = false);
bool inside_secret_service(const char* marker);

// A peer program (one of the Python servers here) started without a shell, its standard output and
// error in out_path. It ends with this object (SIGTERM, SIGKILL after 5 s), or with the test process
// if that dies first.
class PeerProcess {
 public:
  // Starts argv (argv[0] a full path) and polls listening_port until it gives the port the program
  // listens on. Throws std::runtime_error "<name> did not start: <its output>" when the program ends
  // first or 15 s pass.
  PeerProcess(const std::string& name, const std::vector<std::string>& argv, const std::string& out_path,
              const std::function<std::optional<uint16_t>()>& listening_port);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace astel::test
