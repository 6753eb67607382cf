// Small pieces every test peer needs: a temporary folder, a free loopback port, running a
// program without a shell.
#pragma once

#include <cstdint>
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

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not run or died by a signal
  std::string out;     // standard output (standard error goes to err)
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the arguments as given; no shell is involved.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& stdin_data = {});

// run_command that throws std::runtime_error with the output when the exit code is not 0.
std::string run_checked(const std::vector<std::string>& argv, const std::string& stdin_data = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace astel::test
