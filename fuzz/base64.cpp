// The strict decoder accepts exactly the canonical encodings: whatever it decodes encodes back to the very
// input, and whatever it refuses is refused with one of its four texts. The lenient one reads the
// canonical encodings as the strict one does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/base64.h"

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = astel::base64_decode(in);
  if (decoded) {
    if (decoded->size() > in.size() / 4 * 3 + 2) __builtin_trap();
    if (astel::base64_encode(*decoded) != in) __builtin_trap();
    if (astel::base64_decode_lenient(in) != *decoded) __builtin_trap();
  } else {
    const std::string& e = decoded.error();
    if (!starts_with(e, "Invalid symbol ") && !starts_with(e, "Invalid input length: ") &&
        !starts_with(e, "Invalid last symbol ") && e != "Invalid padding") {
      __builtin_trap();
    }
  }
  if (astel::base64_decode_lenient(in).size() > in.size() / 4 * 3 + 2) __builtin_trap();
  // Any bytes encode to text that decodes back to them.
  auto back = astel::base64_decode(astel::base64_encode(in));
  if (!back || *back != in) __builtin_trap();
  return 0;
}
