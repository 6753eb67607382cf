/*
 * Keeps one spdlog logger per module tag in a registry for the whole process. All loggers share
 * one sink, and each gets its level from the filter rules. module creates loggers on demand under
 * the registry mutex. set_filter replaces the rules and sets the level of every existing logger
 * again, and set_sink swaps the sink under all of them. install does both once and refuses when a
 * sink is already in place. Until then loggers write to a null sink at info.
 */
#include "util/log.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <utf8.h>

#include "util/ascii.h"

namespace astel::log {
namespace {

struct Rule {
  std::string prefix;  // empty: every module
  spdlog::level::level_enum level;
};

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  std::vector<Rule> rules{{"", spdlog::level::info}};
  bool installed = false;  // a real destination replaced the null sink
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

bool parse_level(std::string_view t, spdlog::level::level_enum& out) {
  const std::string s = ascii_lower(t);
  if (s == "trace") out = spdlog::level::trace;
  else if (s == "debug") out = spdlog::level::debug;
  else if (s == "info") out = spdlog::level::info;
  else if (s == "warn") out = spdlog::level::warn;
  else if (s == "error") out = spdlog::level::err;
  else if (s == "off") out = spdlog::level::off;
  else return false;
  return true;
}

// A module matches a prefix when it equals it or continues with "::".
bool matches(std::string_view tag, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (tag.substr(0, prefix.size()) != prefix) return false;
  // "astel_lib::core" matches the prefix "astel_lib", but "astel_library" does not.
  return tag.size() == prefix.size() || tag.substr(prefix.size(), 2) == "::";
}

// The longest matching prefix wins, and the later rule wins a tie; with no match the logger is
// off. With "astel_lib::core=debug,info", astel_lib::core::sync_engine gets debug and every other
// module gets info.
spdlog::level::level_enum level_for(const Registry& r, std::string_view tag) {
  spdlog::level::level_enum level = spdlog::level::off;
  size_t best = 0;
  bool found = false;
  for (const auto& rule : r.rules) {
    if (matches(tag, rule.prefix) && (!found || rule.prefix.size() >= best)) {
      level = rule.level;
      best = rule.prefix.size();
      found = true;
    }
  }
  return level;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

spdlog::logger& module(std::string_view tag) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(tag);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(tag), r.sink);
  logger->set_level(level_for(r, tag));
  // Every message is flushed as it is logged.
  logger->flush_on(spdlog::level::trace);
  auto& ref = *logger;
  r.loggers.emplace(std::string(tag), std::move(logger));
  // The reference stays valid because the map keeps the shared_ptr and nothing here erases it.
  return ref;
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = std::move(sink);
  r.installed = true;
  for (auto& [_, logger] : r.loggers) {
    logger->sinks().clear();
    logger->sinks().push_back(r.sink);
  }
}

bool install(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter_text) {
  static std::mutex install_mu;  // two installs racing must not both win
  std::lock_guard guard(install_mu);
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.installed) return false;
  }
  // The filter is applied before the sink, so the first lines reaching the real destination
  // already follow it.
  set_filter(filter_text);
  set_sink(std::move(sink));
  return true;
}

std::string filter_from_environment() {
  const char* v = std::getenv("SPDLOG_LEVEL");
  if (v == nullptr) return "info";
  std::string text(v);
  if (!utf8::is_valid(text.begin(), text.end())) return "info";
  return text;
}

bool set_filter(std::string_view text) {
  std::vector<Rule> rules;
  // Blank text fails outright. Empty items between commas, as in "debug,,info", are skipped.
  bool ok = !trim(text).empty();
  size_t pos = 0;
  while (ok && pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Past the last item pos becomes size + 1, which ends the loop.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    spdlog::level::level_enum level;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      // One bad item rejects the whole text, and none of its rules are applied.
      if (!parse_level(item, level)) { ok = false; break; }
      rules.push_back({"", level});
    } else {
      std::string name = trim(std::string_view(item).substr(0, eq));
      if (name.empty() || !parse_level(trim(std::string_view(item).substr(eq + 1)), level)) { ok = false; break; }
      rules.push_back({name, level});
    }
  }
  // When parsing fails, the rules fall back to info everywhere and false is returned.
  if (!ok || rules.empty()) {
    rules = {{"", spdlog::level::info}};
    ok = false;
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A bare module=level list leaves modules it does not name at "off", as the usual filter does.
  r.rules = std::move(rules);
  for (auto& [tag, logger] : r.loggers) logger->set_level(level_for(r, tag));
  return ok;
}

}  // namespace astel::log
