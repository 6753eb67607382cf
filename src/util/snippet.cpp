/*
 * Walks the text once, skipping tags and decoding UTF-8 with replacement, and emits non-space
 * characters with at most one space between runs. Leading and trailing white space never reach the
 * output.
 */
#include "util/snippet.h"

#include <cstdint>

#include <utf8.h>

#include "util/html_tags.h"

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
  bool pending_space = false;
  const auto begin = text.begin();
  const auto end = text.end();
  size_t i = 0;
  // taken counts every decoded character, spaces included, so a limit of 3 on "a  b" yields just
  // "a".
  while (i < text.size() && taken < limit) {
    if (text[i] == '<') {
      const size_t close = text.find('>', i + 1);
      if (close == std::string_view::npos) break;  // markup to the end
      // A block or a cell sets its words apart, as white space would.
      if (word_break_of(read_tag(text.substr(i + 1, close - i - 1)).name) != WordBreak::kNone) {
        pending_space = true;
      }
      i = close + 1;
      continue;
    }
    // A stray '>' is skipped and does not count toward the limit.
    if (text[i] == '>') {
      ++i;
      continue;
    }
    auto it = begin + static_cast<std::ptrdiff_t>(i);
    uint32_t c;
    try {
      c = utf8::next(it, end);
    } catch (const utf8::exception&) {
      // An invalid sequence consumes one byte and becomes U+FFFD, so decoding resumes at the next
      // byte.
      it = begin + static_cast<std::ptrdiff_t>(i) + 1;
      c = 0xFFFD;
    }
    i = static_cast<size_t>(it - begin);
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
