// Captures log lines in memory for a test; restores nothing (tests install their own sink each time).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "util/log.h"

namespace astel::testing {

struct CapturedLine {
  spdlog::level::level_enum level;
  std::string module;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;
};

// Installs a fresh capture sink with the given filter and returns it.
inline std::shared_ptr<CaptureSink> capture_logs(std::string_view filter = "trace") {
  auto sink = std::make_shared<CaptureSink>();
  log::set_filter(filter);
  log::set_sink(sink);
  return sink;
}

}  // namespace astel::testing
