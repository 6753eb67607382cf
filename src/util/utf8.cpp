/*
 * Turns external bytes into valid UTF-8 and, for display, maps C1 controls through a fixed
 * Windows-1252 table; to_shown_text builds on to_valid_utf8.
 */
#include "util/utf8.h"

#include <iterator>

#include <utf8.h>

namespace astel {

std::string to_valid_utf8(std::string_view bytes) {
  // Valid input is returned as a copy without a second pass.
  if (utf8::is_valid(bytes.begin(), bytes.end())) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

char32_t windows_1252_of_c1(char32_t c) {
  static constexpr char16_t kWindows1252[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  // The table is indexed from 0x80, so 0x85 reads entry 5.
  return c >= 0x80 && c <= 0x9F ? kWindows1252[c - 0x80] : c;
}

std::string to_shown_text(std::string_view bytes) {
  std::string text = to_valid_utf8(bytes);
  // In valid UTF-8 a C1 control is the pair C2 80 to C2 9F, and C2 starts no other pair's second byte.
  size_t at = text.find('\xC2');
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  size_t from = 0;
  for (; at != std::string::npos; at = text.find('\xC2', at + 1)) {
    // The second byte of C2 80..9F equals the code point, so C2 85 is U+0085; at + 1 is in range
    // because valid UTF-8 never ends on C2.
    const auto second = static_cast<unsigned char>(text[at + 1]);
    // C2 A0..BF are ordinary characters and stay in the copied span.
    if (second > 0x9F) continue;
    out.append(text, from, at - from);
    utf8::append(windows_1252_of_c1(second), std::back_inserter(out));
    from = at + 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace astel
