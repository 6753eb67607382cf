/*
 * Resolves the data directory from environment variables in a fixed order of preference.
 */
#include "app/data_dir.h"

#include <cstdlib>
#include <string>

namespace astel {
namespace {

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so an empty APPDATA falls through to XDG_DATA_HOME.
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::filesystem::path data_dir() {
  if (const char* v = non_empty_env("APPDATA")) return std::filesystem::path(v) / "astel";
  if (const char* v = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(v) / "astel";
  if (const char* v = non_empty_env("HOME")) return std::filesystem::path(v) / ".local" / "share" / "astel";
  return ".";
}

}  // namespace astel
