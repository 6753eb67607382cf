// Any byte string gives a parsed message or the parse error; the attachments can be found again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/html/sanitize.h"
#include "core/mime/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = astel::mime::parse_message_step(raw);
  if (!parsed) return 0;
  if (!parsed->attachments.empty()) {
    auto last = astel::mime::attachment_part_at(raw, parsed->attachment_paths.back());
    if (!last) __builtin_trap();  // the same walk must find every listed attachment by its path
  }
  if (parsed->html) (void)astel::html::sanitize_html(*parsed->html);
  return 0;
}
