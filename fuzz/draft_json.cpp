// Any stored bytes give a Draft or the reader's positioned error; a Draft that reads writes back to a
// form that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/draft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = astel::draft_from_json(in);
  if (!d) {
    if (d.error().find(" at line ") == std::string::npos) __builtin_trap();
    return 0;
  }
  auto again = astel::draft_from_json(astel::draft_to_json(*d));
  if (!again || !(*again == *d)) __builtin_trap();
  return 0;
}
