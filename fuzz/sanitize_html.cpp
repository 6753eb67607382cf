// Any text gives allow-listed HTML. Misnested output (a link inside a link, say) may be rebuilt
// once by the next parse, as in a browser; after that it must sanitise to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/html/inline_images.h"
#include "core/html/sanitize.h"
#include "util/snippet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string once = astel::html::sanitize_html(html);
  const std::string twice = astel::html::sanitize_html(once);
  if (astel::html::sanitize_html(twice) != twice) __builtin_trap();
  (void)astel::make_snippet(html, 160);
  (void)astel::html::inline_cid_images(once, {{"a", "image/png", "x"}});
  return 0;
}
