// Any text gives valid UTF-8 HTML that parses to allowed elements, attributes and URLs only, and
// that parses to the very tree it writes: sanitising the output again changes nothing; the tree
// the parser builds from the prefiltered text stays within the depth bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <utf8.h>

#include "core/html/inline_images.h"
#include "core/html/prefilter.h"
#include "core/html/sanitize.h"
#include "support/parsed_html_check.h"
#include "util/snippet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string once = astel::html::sanitize_html(html);
  if (!utf8::is_valid(once.begin(), once.end())) __builtin_trap();
  if (!astel::test::first_disallowed(once).empty()) __builtin_trap();
  if (astel::html::sanitize_html(once) != once) __builtin_trap();
  // The prefilter's model of the parser keeps the tree the parser builds within the bound.
  if (astel::test::parsed_depth(astel::html::prefilter_html(html)) > astel::html::kMaxNestingDepth + 1) __builtin_trap();
  (void)astel::make_snippet(html, 160);
  (void)astel::html::inline_cid_images(once, {{"a", "image/png", "x"}});
  return 0;
}
