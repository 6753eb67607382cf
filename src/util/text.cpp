#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <utf8.h>

#include "util/ascii.h"
#include "util/utf8.h"

namespace astel {

std::string_view trim_whitespace(std::string_view text) {
  auto begin = text.begin();
  auto end = text.end();
  // Leading: step over code points while they are white space; stop at anything invalid.
  while (begin != end) {
    auto next = begin;
    uint32_t cp = 0;
    if (utf8::internal::validate_next(next, end, cp) != utf8::internal::UTF8_OK) break;
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
    begin = next;
  }
  while (end != begin) {
    auto prev = end;
    // Back up to the start of the last code point.
    do { --prev; } while (prev != begin && (static_cast<unsigned char>(*prev) & 0xC0) == 0x80);
    auto it = prev;
    uint32_t cp = 0;
    if (utf8::internal::validate_next(it, end, cp) != utf8::internal::UTF8_OK || it != end) break;
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin - text.begin()), static_cast<size_t>(end - begin));
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  auto it = text.begin();
  auto word = text.end();  // start of the current piece, end() while between pieces
  while (it != text.end()) {
    auto at = it;
    uint32_t cp = 0;
    bool space = utf8::internal::validate_next(it, text.end(), cp) == utf8::internal::UTF8_OK &&
                 u_isUWhiteSpace(static_cast<UChar32>(cp));
    if (!space && it == at) ++it;  // an invalid byte: step over it
    if (space && word != text.end()) {
      words.emplace_back(&*word, static_cast<size_t>(at - word));
      word = text.end();
    } else if (!space && word == text.end()) {
      word = at;
    }
  }
  if (word != text.end()) words.emplace_back(&*word, static_cast<size_t>(text.end() - word));
  return words;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    return ascii_lower(text);
  }
  std::string valid = to_valid_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string normalize_address(std::string_view text) { return to_lower(trim_whitespace(text)); }

std::string fold_yo(std::string_view text) {
  std::string out(text);
  // Both are two bytes, like their replacements: D1 91 (ё) -> D0 B5 (е), D0 81 (Ё) -> D0 95 (Е).
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]);
    auto b1 = static_cast<unsigned char>(out[i + 1]);
    if (b0 == 0xD1 && b1 == 0x91) {
      out[i] = static_cast<char>(0xD0);
      out[i + 1] = static_cast<char>(0xB5);
      ++i;
    } else if (b0 == 0xD0 && b1 == 0x81) {
      out[i + 1] = static_cast<char>(0x95);
      ++i;
    }
  }
  return out;
}

}  // namespace astel
