// The log destination: one file a day, logs/app.log.YYYY-MM-DD by the UTC date, appended to, never deleted.
// Line: "2026-03-05T10:11:12.123456Z  INFO astel_lib::core::sync_engine: message" (no colours, thread ids,
// file names or line numbers). Each line is written at once by the thread that logs it.
// One event is one line: control characters in a message (a CR/LF inside a server's text) are written escaped.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <tl/expected.hpp>

namespace astel::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "app.log.2026-03-05" for any moment of that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point t);
// The message with C0/C1 controls, DEL and the Unicode line and paragraph separators escaped
// (\n, \r, \t, \x1b, \u{85}, \u{2028}), so it cannot end its line or start a forged one.
std::string escape_controls(std::string_view message);
// One line without the trailing newline; the message goes through escape_controls.
std::string format_line(std::chrono::system_clock::time_point t, spdlog::level::level_enum level,
                        std::string_view module, std::string_view message);

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (appending) the file of the clock's current UTC day in dir, which must exist.
  // Fails with the operating system's error text.
  static tl::expected<std::shared_ptr<DailyFileSink>, std::string> open(std::filesystem::path dir, Clock clock = {});
  ~DailyFileSink() override;

  std::filesystem::path current_path();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  DailyFileSink(std::filesystem::path dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}
  bool open_for(std::chrono::system_clock::time_point t, std::string* error);

  std::filesystem::path dir_;
  Clock clock_;
  std::FILE* file_ = nullptr;
  std::string file_name_;
};

}  // namespace astel::log
