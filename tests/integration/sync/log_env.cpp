// ASTEL_TEST_LOG=1 shows the engine's log lines on standard error while the tests run.
#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>

#include "util/log.h"

namespace {
const bool installed = [] {
  if (std::getenv("ASTEL_TEST_LOG") != nullptr) {
    astel::log::set_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    astel::log::set_filter("debug");
  }
  return true;
}();
}  // namespace
