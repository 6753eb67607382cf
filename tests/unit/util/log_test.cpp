/*
 * Covers the logging setup: filter strings made of a default level and module=level directives,
 * the filter taken from SPDLOG_LEVEL, install leaving an existing destination alone, the layout of
 * one log line, escaping of control characters so that one message stays on one line, and
 * DailyFileSink writing to one file per UTC date and appending on reopen. The filter is
 * process-wide, so tests that change it set it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "unit/util/log_capture.h"
#include "util/log.h"
#include "util/log_file.h"

namespace astel::log {
namespace {

using namespace std::chrono;

struct FilterCase {
  const char* filter;
  bool parses;
  const char* module;
  spdlog::level::level_enum level;
};

// Level names ignore case and blanks; a directive applies to a module and to its descendants by
// whole path segment, so "astel_lib::corex" keeps the default; the longest matching prefix wins
// (core=error beats astel_lib=trace for core::imap); with no bare level, an unmatched module is
// off; and a filter that fails to parse leaves every module at info, not at the previous setting.
TEST(LogFilter, LevelsAndModulePrefixes) {
  const FilterCase cases[] = {
      {"debug", true, "astel_lib", spdlog::level::debug},
      {"DEBUG", true, "astel_lib::core::sync_engine", spdlog::level::debug},
      {"warn", true, "astel_lib", spdlog::level::warn},
      {"info,astel_lib::core=debug", true, "astel_lib::core::sync_engine", spdlog::level::debug},
      {"info,astel_lib::core=debug", true, "astel_lib::core", spdlog::level::debug},
      {"info,astel_lib::core=debug", true, "astel_lib::models::error", spdlog::level::info},
      {"info,astel_lib::core=debug", true, "astel_lib::corex", spdlog::level::info},  // prefix is by path segment
      {"astel_lib=trace,astel_lib::core=error", true, "astel_lib::core::imap", spdlog::level::err},
      {"astel_lib::core=debug", true, "astel_lib::models::error", spdlog::level::off},
      {" debug , ", true, "astel_lib", spdlog::level::debug},
      {"", false, "astel_lib", spdlog::level::info},
      {"loud", false, "astel_lib", spdlog::level::info},
      {"astel_lib=loud", false, "astel_lib", spdlog::level::info},
      {"=debug", false, "astel_lib", spdlog::level::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.module);
    EXPECT_EQ(set_filter(c.filter), c.parses);
    EXPECT_EQ(module(c.module).level(), c.level);
  }
  // Later tests expect the default info filter.
  set_filter("info");
}

// An unset variable and one that is not valid UTF-8 both fall back to "info".
TEST(LogFilter, FromEnvironment) {
  unsetenv("SPDLOG_LEVEL");
  EXPECT_EQ(filter_from_environment(), "info");
  setenv("SPDLOG_LEVEL", "astel_lib=debug", 1);
  EXPECT_EQ(filter_from_environment(), "astel_lib=debug");
  setenv("SPDLOG_LEVEL", "deb\xffug", 1);
  EXPECT_EQ(filter_from_environment(), "info");
  unsetenv("SPDLOG_LEVEL");
}

TEST(LogInstall, KeepsADestinationAlreadyInPlace) {
  // capture_logs installs through set_sink, so install then returns false, the second sink
  // receives nothing, and the info filter stays in force, hiding the debug line.
  auto first = testing::capture_logs("info");  // set_sink counts as installed
  auto second = std::make_shared<testing::CaptureSink>();
  EXPECT_FALSE(install(second, "debug"));
  module("astel_lib").info("x");
  module("astel_lib").debug("hidden");
  EXPECT_EQ(first->lines().size(), 1u);
  EXPECT_TRUE(second->lines().empty());
}

// The timestamp is UTC with microseconds and a Z, 27 bytes plus one space, so substr(28) starts at
// the level, which is right-aligned to five characters: INFO and WARN get one extra leading space.
TEST(LogLine, Format) {
  auto t = sys_days(year(2026) / 3 / 5) + 10h + 11min + 12s + 123456us;
  EXPECT_EQ(format_line(t, spdlog::level::info, "astel_lib::core::sync_engine", "message"),
            "2026-03-05T10:11:12.123456Z  INFO astel_lib::core::sync_engine: message");
  EXPECT_EQ(format_line(sys_days(year(2026) / 1 / 1), spdlog::level::warn, "astel_lib", "x"),
            "2026-01-01T00:00:00.000000Z  WARN astel_lib: x");
  EXPECT_EQ(format_line(t, spdlog::level::err, "m", "x").substr(28), "ERROR m: x");
  EXPECT_EQ(format_line(t, spdlog::level::debug, "m", "x").substr(28), "DEBUG m: x");
  EXPECT_EQ(format_line(t, spdlog::level::trace, "m", "x").substr(28), "TRACE m: x");
}

// A server's text or a folder name holding a line break must not start a line of its own.
TEST(LogLine, ControlCharactersAreEscaped) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain текст"sv, "plain текст"sv},
      {"a\r\nb"sv, "a\\r\\nb"sv},
      {"tab\there"sv, "tab\\there"sv},
      {"esc\x1b[31m"sv, "esc\\x1b[31m"sv},
      {"nul\0!"sv, "nul\\x00!"sv},
      {"del\x7f"sv, "del\\x7f"sv},
      {"nel\xc2\x85x"sv, "nel\\u{85}x"sv},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9"sv, "ls\\u{2028}ps\\u{2029}"sv},
      {"\xc2\xa0kept"sv, "\xc2\xa0kept"sv},  // a no-break space is not a control
      {"back\\slash"sv, "back\\slash"sv},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(out));
    EXPECT_EQ(escape_controls(in), out);
  }
  // An embedded CR LF followed by a fake header stays inside the single line it belongs to.
  EXPECT_EQ(format_line(sys_days(year(2026) / 3 / 5), spdlog::level::warn, "astel_lib::core::sync_engine",
                        "Папка INBOX\r\n2026-03-05T00:00:00.000000Z ERROR astel_lib: forged"),
            "2026-03-05T00:00:00.000000Z  WARN astel_lib::core::sync_engine: "
            "Папка INBOX\\r\\n2026-03-05T00:00:00.000000Z ERROR astel_lib: forged");
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file follows the UTC date even when the local zone is a day ahead.
TEST(DailyFileSink, SwitchesFileAtUtcMidnightAndAppends) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // With the local date already a day ahead, the file names can only come out right if the sink
  // uses the UTC date.
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9: local date is already the 6th at 23:59 UTC on the 5th
  tzset();

  test::TempDir tmp{"astel-log"};
  const auto& dir = tmp.path;
  auto now = sys_days(year(2026) / 3 / 5) + 23h + 59min + 59s + 999999us;
  // The clock lambda captures now by reference, so moving now moves the sink's time.
  auto sink = DailyFileSink::open(dir, [&] { return now; });
  ASSERT_TRUE(sink) << sink.error();
  spdlog::logger logger("astel_lib::core::sync_engine", *sink);
  logger.set_level(spdlog::level::trace);
  logger.info("до полуночи");
  // One microsecond takes the clock from 23:59:59.999999 to midnight UTC, so the next line goes to
  // the 6th's file.
  now += 1us;
  logger.warn("после полуночи");
  logger.flush();

  EXPECT_EQ(read_all(dir / "app.log.2026-03-05"),
            "2026-03-05T23:59:59.999999Z  INFO astel_lib::core::sync_engine: до полуночи\n");
  EXPECT_EQ(read_all(dir / "app.log.2026-03-06"),
            "2026-03-06T00:00:00.000000Z  WARN astel_lib::core::sync_engine: после полуночи\n");

  // A new sink on the same day appends; old files stay.
  auto again = DailyFileSink::open(dir, [&] { return now; });
  ASSERT_TRUE(again);
  spdlog::logger second("astel_lib", *again);
  second.info("ещё");
  EXPECT_EQ(read_all(dir / "app.log.2026-03-06"),
            "2026-03-06T00:00:00.000000Z  WARN astel_lib::core::sync_engine: после полуночи\n"
            "2026-03-06T00:00:00.000000Z  INFO astel_lib: ещё\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "app.log.2026-03-05"));
  EXPECT_EQ(log_file_name(now), "app.log.2026-03-06");

  // TZ is process-wide; the saved value is restored, or the variable removed if there was none.
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(DailyFileSink, OpenFailsWithTheSystemText) {
  auto r = DailyFileSink::open("/nonexistent/astel/logs");
  ASSERT_FALSE(r);
  // substr(8) drops the 8-byte "app.log." prefix to leave today's date, so the message is the full
  // file path followed by the system's error text.
  EXPECT_EQ(r.error(), "/nonexistent/astel/logs/app.log." + log_file_name(system_clock::now()).substr(8) +
                           ": No such file or directory");
}

}  // namespace
}  // namespace astel::log
