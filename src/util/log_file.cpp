/*
 * Formats log lines and writes them to one file per UTC day. DailyFileSink::open builds the sink
 * and opens the current day's file, or returns the error. For each message, open_for checks
 * whether the clock's day still matches the open file and switches files when it does not. The
 * line is then escaped, formatted and written with a newline and a flush. spdlog's base_sink holds
 * its mutex around sink_it_ and flush_, so a file switch and a write never interleave.
 */
#include "util/log_file.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "util/private_files.h"

namespace astel::log {
namespace {

using namespace std::chrono;

struct UtcParts {
  year_month_day date;
  hh_mm_ss<microseconds> time;
};

// Calendar arithmetic on system_clock (UTC by definition): no time zone is consulted.
UtcParts utc_parts(system_clock::time_point t) {
  auto us = time_point_cast<microseconds>(t);
  // floor rounds toward the past, so times before the epoch still land on their own day.
  auto day = floor<days>(us);
  return {year_month_day(day), hh_mm_ss<microseconds>(us - day)};
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    // Names are padded to five characters so the module column lines up.
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

}  // namespace

std::string escape_controls(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    // next gives 0 past the end, so a sequence cut short at the end is copied unchanged.
    auto next = [&](size_t k) { return i + k < m.size() ? static_cast<unsigned char>(m[i + k]) : 0; };
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {  // U+0080..U+009F, NEL among them
      out += fmt::format("\\u{{{:x}}}", next(1));
      ++i;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {  // U+2028, U+2029
      out += fmt::format("\\u{{{:x}}}", 0x2000 + (next(2) - 0x80));
      i += 2;
    } else {
      // All other bytes pass through, including bytes that are not valid UTF-8.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string log_file_name(system_clock::time_point t) {
  auto d = utc_parts(t).date;
  return fmt::format("app.log.{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string format_line(system_clock::time_point t, spdlog::level::level_enum level, std::string_view module,
                        std::string_view message) {
  auto [d, tm] = utc_parts(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), tm.hours().count(),
                     tm.minutes().count(), tm.seconds().count(), tm.subseconds().count(), level_name(level), module,
                     escape_controls(message));
}

tl::expected<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(std::filesystem::path dir, Clock clock) {
  // An empty clock means the system clock.
  if (!clock) clock = [] { return system_clock::now(); };
  // The constructor is private, so the sink is built with new here.
  std::shared_ptr<DailyFileSink> sink(new DailyFileSink(std::move(dir), std::move(clock)));
  std::string error;
  if (!sink->open_for(sink->clock_(), &error)) return tl::unexpected(std::move(error));
  return sink;
}

DailyFileSink::~DailyFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::filesystem::path DailyFileSink::current_path() {
  std::lock_guard lock(mutex_);
  return dir_ / file_name_;
}

bool DailyFileSink::open_for(system_clock::time_point t, std::string* error) {
  std::string name = log_file_name(t);
  // If the same day's file is already open, nothing is done.
  if (file_ != nullptr && name == file_name_) return true;
  auto path = dir_ / name;
  int fd = open_private_append(path);  // the log names accounts and folders: the user's alone
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (f == nullptr) {
    if (error != nullptr) *error = fmt::format("{}: {}", path.string(), std::strerror(errno));
    // fdopen owns the descriptor only when it succeeds, so a failed fdopen leaves it to be closed
    // here.
    if (fd >= 0) ::close(fd);
    return false;
  }
  // The old file is closed only after the new one opened, so a failed switch keeps the old file
  // usable.
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  file_name_ = std::move(name);
  return true;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  auto now = clock_();
  // If the new day's file cannot be opened, keep writing to the old one rather than lose the line.
  open_for(now, nullptr);
  if (file_ == nullptr) return;
  std::string line = format_line(now, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size()));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_);
  // Each line is flushed at once, so a crash loses nothing already logged.
  std::fflush(file_);
}

void DailyFileSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace astel::log
