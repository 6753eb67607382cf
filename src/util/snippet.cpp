#include "util/snippet.h"

#include <cstdint>

#include <utf8.h>

namespace astel {
namespace {

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string make_snippet(std::string_view text, std::size_t limit) {
  std::string out;
  size_t taken = 0;
  bool in_markup = false;
  bool pending_space = false;
  auto it = text.begin();
  const auto end = text.end();
  while (it != end && taken < limit) {
    uint32_t c;
    try {
      c = utf8::next(it, end);
    } catch (const utf8::exception&) {
      ++it;
      c = 0xFFFD;
    }
    if (c == '<') {
      in_markup = true;
      continue;
    }
    if (c == '>') {
      in_markup = false;
      continue;
    }
    if (in_markup) continue;
    ++taken;
    if (is_unicode_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    utf8::append(c, std::back_inserter(out));
  }
  return out;
}

}  // namespace astel
