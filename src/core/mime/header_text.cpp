#include "core/mime/header_text.h"

#include <optional>

#include "core/mime/charset.h"
#include "util/ascii.h"
#include "util/base64.h"

namespace astel::mime {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool all_blank(std::string_view s) {
  for (char c : s)
    if (!is_blank(c)) return false;
  return true;
}

std::string decode_q(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && ascii_hex_value(text[i + 1]) >= 0 && ascii_hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);  // a stray "=" stays, as mailers that forget to escape it meant it
    }
  }
  return out;
}

std::optional<std::string> decode_b(std::string_view text) {
  if (auto bytes = base64_decode(text)) return std::move(*bytes);
  // Some mailers leave the padding off.
  if (text.size() % 4 < 2) return std::nullopt;
  std::string padded(text);
  padded.append(4 - text.size() % 4, '=');
  if (auto bytes = base64_decode(padded)) return std::move(*bytes);
  return std::nullopt;
}

struct EncodedWord {
  std::string_view charset;
  std::string bytes;
  size_t end;  // just past the closing "?="
};

// "=?charset?B|Q?text?=" at pos; none when the shape is wrong or the text does not decode.
std::optional<EncodedWord> read_encoded_word(std::string_view s, size_t pos) {
  size_t q1 = s.find('?', pos + 2);
  if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 3 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  std::string_view charset = s.substr(pos + 2, q1 - pos - 2);
  for (char c : charset)
    if (is_blank(c)) return std::nullopt;
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
  const char encoding = s[q1 + 1];
  size_t text_start = q1 + 3;
  size_t close = s.find("?=", text_start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(text_start, close - text_start);
  for (char c : text)
    if (is_blank(c)) return std::nullopt;
  std::optional<std::string> bytes;
  if (encoding == 'B' || encoding == 'b') {
    bytes = decode_b(text);
  } else if (encoding == 'Q' || encoding == 'q') {
    bytes = decode_q(text);
  }
  if (!bytes) return std::nullopt;
  return EncodedWord{charset, std::move(*bytes), close + 2};
}

}  // namespace

std::string decode_header_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::string pending;  // bytes of adjacent words of one charset, not yet converted
  std::string_view pending_charset;
  auto flush = [&] {
    if (!pending.empty()) out += charset_to_utf8(pending, pending_charset);
    pending.clear();
  };
  bool after_word = false;
  size_t plain_start = 0;
  size_t i = raw.find("=?");
  while (i != std::string_view::npos) {
    auto word = read_encoded_word(raw, i);
    if (!word) {
      i = raw.find("=?", i + 1);
      continue;
    }
    std::string_view between = raw.substr(plain_start, i - plain_start);
    if (!after_word || !all_blank(between)) {
      flush();
      out += unlabelled_to_utf8(between);
    }
    if (!pending.empty() && !ascii_iequals(pending_charset, word->charset)) flush();
    pending_charset = word->charset;
    pending += word->bytes;
    after_word = true;
    plain_start = word->end;
    i = raw.find("=?", plain_start);
  }
  flush();
  out += unlabelled_to_utf8(raw.substr(plain_start));
  return out;
}

}  // namespace astel::mime
