// Named loggers under the fixed module tags (astel_lib, astel_lib::core::sync_engine, ...).
// Every logger writes to the sinks installed by install_log_sinks, filtered per module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace astel::log {

// The logger of one module tag; created on first use and kept for the process.
spdlog::logger& module(std::string_view tag);

// Replaces the process-wide destination of every module logger (existing and future).
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Installs the process-wide destination with its level filter, once per process: when a destination is
// already in place (an earlier install or set_sink), leaves it and its filter alone and returns false.
bool install(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter_text);

// The filter text from SPDLOG_LEVEL; "info" when it is unset or not valid UTF-8.
std::string filter_from_environment();

// Sets the level filter: a level ("debug") or module=level pairs ("astel_lib::core=debug,info").
// Returns false (and applies "info") when the text does not parse.
bool set_filter(std::string_view filter_text);

}  // namespace astel::log
