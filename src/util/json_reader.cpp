/*
 * Implements the pull reader. Every method starts at pos_, consumes one token or value and leaves
 * pos_ just after it; any failure throws a ReadError holding the current position through fail.
 * The typed reads peek at the next non-blank byte. When it is not the kind asked for, invalid_type
 * consumes the value through describe_value to name what was found, following the Quote setting.
 * string_token and number_token do the lexing for both paths, and skip_value walks unwanted values
 * under the depth limit.
 */
#include "util/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <utf8.h>

namespace astel::json {

std::string at_line_column(const ReadError& e, std::string_view in) {
  // Line and column of the byte just read, the way the error is shown to the user.
  size_t end = std::min(in.size(), e.offset + 1);
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (in[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", e.what, line, column);
}

std::string at_byte(const ReadError& e) { return fmt::format("{} at byte {}", e.what, e.offset); }

// Only the four JSON white-space bytes are skipped; any other byte, such as a form feed, stops the
// skip.
void Reader::skip_ws() {
  while (!at_end()) {
    char c = in_[pos_];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') ++pos_;
    else break;
  }
}

int Reader::next(const char* eof_text) {
  skip_ws();
  if (at_end()) fail(eof_text);
  return peek();
}

void Reader::expect_end() {
  skip_ws();
  if (!at_end()) fail("trailing characters");
}

// Compares the whole word, including the first byte that the caller only peeked. "nul" at the end
// fails with EOF, while "nulx" fails with "expected ident".
void Reader::literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) fail("EOF while parsing a value");
    if (in_[pos_] != c) fail("expected ident");
    ++pos_;
  }
}

std::string Reader::string_token() {
  bump();  // opening quote
  std::string out;
  for (;;) {
    // Plain bytes are copied as one run per append. A run stops at a quote, a backslash or a
    // control byte.
    size_t start = pos_;
    while (pos_ < in_.size()) {
      unsigned char c = in_[pos_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(in_.data() + start, pos_ - start);
    if (at_end()) fail("EOF while parsing a string");
    unsigned char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c < 0x20) {
      // Consuming the control byte first makes the reported offset include it.
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;  // backslash
    if (at_end()) fail("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          fail("lone leading surrogate in hex escape");
        }
        utf8::append(static_cast<char32_t>(cp), std::back_inserter(out));
        break;
      }
      default: fail("invalid escape");
    }
  }
  // Raw bytes copied from the input were not checked on the way in, so invalid UTF-8 is caught
  // here, after the closing quote.
  if (!utf8::is_valid(out.begin(), out.end())) fail("invalid unicode code point");
  return out;
}

// Reads exactly four hex digits of either case into a 16-bit value, so "00e9" gives 0xE9.
uint32_t Reader::hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) fail("EOF while parsing a string");
    char c = in_[pos_++];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else fail("invalid escape");
  }
  return v;
}

// Follows the JSON number grammar: an optional minus, then either 0 or digits without a leading
// zero, an optional fraction and an optional exponent. peek returns -1 at the end, so the '.' and
// 'e' tests need no end check.
Reader::Number Reader::number_token() {
  size_t start = pos_;
  Number n;
  if (peek() == '-') {
    n.negative = true;
    bump();
  }
  if (at_end()) fail("EOF while parsing a value");
  if (peek() == '0') {
    bump();
    // A leading zero followed by a digit, as in "01", is refused.
    if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number");
  } else if (peek() >= '1' && peek() <= '9') {
    while (!at_end() && peek() >= '0' && peek() <= '9') bump();
  } else {
    fail("invalid number");
  }
  bool frac = false;
  if (peek() == '.') {
    frac = true;
    bump();
    if (at_end() || peek() < '0' || peek() > '9') fail("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') bump();
  }
  if (peek() == 'e' || peek() == 'E') {
    frac = true;
    bump();
    if (peek() == '+' || peek() == '-') bump();
    if (at_end() || peek() < '0' || peek() > '9') fail("invalid number");
    while (!at_end() && peek() >= '0' && peek() <= '9') bump();
  }
  std::string_view text = in_.substr(start, pos_ - start);
  // Only text with no fraction and no exponent can be an integer, so "1.0" and "1e2" are read as
  // doubles.
  if (!frac) {
    std::string_view digits = n.negative ? text.substr(1) : text;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
    // A magnitude that overflows uint64_t leaves is_int false and falls back to double. A negative
    // integer reaches only down to -2^63; "-0" stays an integer with magnitude 0.
    if (ec == std::errc()) n.is_int = !n.negative || n.magnitude <= (uint64_t{1} << 63);
  }
  if (!n.is_int) {
    // The copy gives strtod a NUL-terminated string. Text such as "1e999" becomes infinity and
    // fails.
    n.value = std::strtod(std::string(text).c_str(), nullptr);
    if (!std::isfinite(n.value)) fail("number out of range");
  }
  return n;
}

std::string Reader::int_text(const Number& n) {
  return n.negative ? fmt::format("-{}", n.magnitude) : fmt::format("{}", n.magnitude);
}

std::string Reader::float_text(double v) {
  std::string s = fmt::format("{}", v);
  // fmt prints a whole double without a point, so 2.0 shows as "2" and gets ".0". Exponent forms
  // are left as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string Reader::named(std::string_view kind, std::string_view value) const {
  if (quote_ == Quote::KindsOnly) return std::string(kind);
  return fmt::format("{} {}", kind, value);
}

// Consumes the value at the cursor only to name it in an error. Arrays and objects are named by
// their opening byte without being read. null and booleans are named in full in both modes.
std::string Reader::describe_value() {
  int c = peek();
  switch (c) {
    case 'n': literal("null"); return "null";
    case 't': literal("true"); return "boolean `true`";
    case 'f': literal("false"); return "boolean `false`";
    case '"': {
      std::string s = string_token();
      if (quote_ == Quote::KindsOnly) return "string";
      std::string quoted = "\"";
      for (char ch : s) {
        // Quotes and backslashes are escaped so the quoted text stays unambiguous inside the
        // message.
        if (ch == '"' || ch == '\\') quoted.push_back('\\');
        quoted.push_back(ch);
      }
      return "string " + quoted + "\"";
    }
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = number_token();
        if (n.is_int) return named("integer", "`" + int_text(n) + "`");
        return named("floating point", "`" + float_text(n.value) + "`");
      }
      fail("expected value");
  }
}

void Reader::invalid_type(std::string_view expected) {
  std::string found = describe_value();
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

int64_t Reader::read_i64() {
  int c = next("EOF while parsing a value");
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n = number_token();
    if (n.is_int) {
      if (n.negative) {
        // -2^63 is returned directly because its magnitude does not fit in int64_t and cannot be
        // negated.
        return n.magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(n.magnitude);
      }
      if (n.magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(n.magnitude);
      }
      // A positive integer past int64 max, such as 9223372036854775808, is a value error rather
      // than a type error.
      fail(fmt::format("invalid value: {}, expected i64", named("integer", fmt::format("`{}`", n.magnitude))));
    }
    fail(fmt::format("invalid type: {}, expected i64", named("floating point", "`" + float_text(n.value) + "`")));
  }
  invalid_type("i64");
}

std::string Reader::read_string() {
  if (next("EOF while parsing a value") == '"') return string_token();
  invalid_type("a string");
}

std::optional<std::string> Reader::read_opt_string() {
  // Any byte other than 'n' goes to read_string, so a number here fails with "expected a string".
  if (next("EOF while parsing a value") == 'n') {
    literal("null");
    return std::nullopt;
  }
  return read_string();
}

std::vector<std::string> Reader::read_string_list() {
  std::vector<std::string> v;
  each_element("a sequence", [&](size_t) { v.push_back(read_string()); });
  return v;
}

std::string Reader::read_bytes() {
  std::string bytes;
  auto out_of_range = [&](std::string_view value) {
    fail(fmt::format("invalid value: {}, expected u8", named("integer", fmt::format("`{}`", value))));
  };
  each_element("a sequence", [&](size_t) {
    int c = peek();
    if (c >= '0' && c <= '9') {
      // Fast path: plain small integers, the shape the writer produces.
      unsigned v = 0;
      size_t start = pos_;
      // The fast path reads at most four digits, which keeps v at 9999 or below. If the number
      // does not end right there, or has a leading zero, the cursor rewinds to the slow path. For
      // example, "12345" is then read in full and fails as out of range, and "007" fails as an
      // invalid number.
      while (!at_end() && peek() >= '0' && peek() <= '9' && pos_ - start < 4) {
        v = v * 10 + (peek() - '0');
        bump();
      }
      int after = peek();
      bool plain = (after == ',' || after == ']' || after == ' ' || after == '\n' || after == '\r' ||
                    after == '\t' || after == -1) &&
                   !(in_[start] == '0' && pos_ - start > 1);
      if (plain) {
        if (v > 255) out_of_range(std::to_string(v));
        bytes.push_back(static_cast<char>(v));
        return;
      }
      pos_ = start;
    }
    // The slow path takes negatives, leading zeros, long digit runs and floats; "-0" is accepted
    // as byte 0.
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n = number_token();
      if (!n.is_int) {
        fail(fmt::format("invalid type: {}, expected u8", named("floating point", "`" + float_text(n.value) + "`")));
      }
      if (n.negative && n.magnitude != 0) out_of_range(int_text(n));
      if (n.magnitude > 255) out_of_range(std::to_string(n.magnitude));
      bytes.push_back(static_cast<char>(n.magnitude));
      return;
    }
    invalid_type("u8");
  });
  return bytes;
}

void Reader::skip_value(int depth) {
  // Each nesting level adds one to depth. Objects pass through each_member, which checks the same
  // limit.
  if (depth >= kMaxDepth) fail("recursion limit exceeded");
  int c = next("EOF while parsing a value");
  switch (c) {
    case 'n': literal("null"); return;
    case 't': literal("true"); return;
    case 'f': literal("false"); return;
    case '"': string_token(); return;
    // The empty expected text is never shown, because the cursor is already on '['.
    case '[': each_element("", [&](size_t) { skip_value(depth + 1); }); return;
    case '{':
      each_member("", depth + 1, [&](const std::string&) {
        colon();
        skip_value(depth + 1);
      });
      // each_member leaves the closing brace for the caller to consume.
      close_object();
      return;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        number_token();
        return;
      }
      fail("expected value");
  }
}

}  // namespace astel::json
