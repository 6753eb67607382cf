// Any text gives HTML that sanitises to itself (what it says is what a parser sees).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/html/inline_images.h"
#include "core/html/sanitize.h"
#include "core/html/snippet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string once = astel::html::sanitize_html(html);
  const std::string twice = astel::html::sanitize_html(once);
  if (once != twice) __builtin_trap();
  (void)astel::html::make_snippet(html, 160);
  (void)astel::html::inline_cid_images(once, {{"a", "image/png", "x"}});
  return 0;
}
