// Any text uudecodes in one pass to no more than 63 bytes a line, and only after a "begin " line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mime/uudecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = astel::mime::uudecode(text);
  const bool has_begin = text.starts_with("begin ") || text.find("\nbegin ") != std::string_view::npos;
  if (decoded.has_value() != has_begin) __builtin_trap();
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (decoded && decoded->size() > 63 * lines) __builtin_trap();
  return 0;
}
