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

bool is_base64_symbol(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/';
}

std::optional<std::string> decode_b(std::string_view text) {
  if (auto bytes = base64_decode(text)) return std::move(*bytes);
  // Some mailers leave the padding off, or some of it. The text is checked up to its first stray
  // byte before it is copied, so a long text that is no base64 costs no more than that.
  size_t end = 0;
  while (end < text.size() && is_base64_symbol(text[end])) ++end;
  while (end < text.size() && text[end] == '=') ++end;
  if (end < text.size() || text.size() % 4 < 2) return std::nullopt;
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

// Finds the encoded words of one value. The candidates move forward, so the next "?=" and the
// next blank found for one are kept for the next: a value of unclosed words ("=?a?q?x" many
// times) costs one pass, not one pass per "=?".
class WordReader {
 public:
  explicit WordReader(std::string_view s) : s_(s) {}

  // "=?charset?B|Q?text?=" at pos; none when the shape is wrong or the text does not decode.
  std::optional<EncodedWord> read(size_t pos) {
    size_t q1 = s_.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 3 >= s_.size() || s_[q1 + 2] != '?')
      return std::nullopt;
    std::string_view charset = s_.substr(pos + 2, q1 - pos - 2);
    for (char c : charset)
      if (is_blank(c)) return std::nullopt;
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
    const char encoding = s_[q1 + 1];
    const size_t text_start = q1 + 3;
    const size_t close = next_close(text_start);
    if (close == std::string_view::npos || next_blank(text_start) < close) return std::nullopt;
    std::string_view text = s_.substr(text_start, close - text_start);
    std::optional<std::string> bytes;
    if (encoding == 'B' || encoding == 'b') {
      bytes = decode_b(text);
    } else if (encoding == 'Q' || encoding == 'q') {
      bytes = decode_q(text);
    }
    if (!bytes) return std::nullopt;
    return EncodedWord{charset, std::move(*bytes), close + 2};
  }

 private:
  // One search remembered: a later question from further on is answered from it while what it
  // found still lies ahead.
  struct Found {
    size_t from = std::string_view::npos;
    size_t at = std::string_view::npos;
    template <typename Search>
    size_t next(size_t pos, Search search) {
      if (from == std::string_view::npos || pos < from || (at != std::string_view::npos && at < pos)) {
        from = pos;
        at = search(pos);
      }
      return at;
    }
  };

  size_t next_close(size_t from) {
    return close_.next(from, [&](size_t pos) { return s_.find("?=", pos); });
  }
  size_t next_blank(size_t from) {
    return blank_.next(from, [&](size_t pos) { return s_.find_first_of(" \t\r\n", pos); });
  }

  std::string_view s_;
  Found close_;
  Found blank_;
};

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
  WordReader words(raw);
  size_t i = raw.find("=?");
  while (i != std::string_view::npos) {
    auto word = words.read(i);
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
