#include "models/draft.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <utf8.h>

namespace astel {

namespace {

// ---- writer ----

void put_string(std::string& out, std::string_view s) {
  std::string valid;
  if (!utf8::is_valid(s.begin(), s.end())) {
    utf8::replace_invalid(s.begin(), s.end(), std::back_inserter(valid));
    s = valid;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void put_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) put_string(out, *s);
  else out += "null";
}

void put_list(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    put_string(out, v[i]);
  }
  out.push_back(']');
}

void put_bytes(std::string& out, const std::string& bytes) {
  static const auto table = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[i] = std::to_string(i);
    return t;
  }();
  out.push_back('[');
  bool first = true;
  for (unsigned char b : bytes) {
    if (!first) out.push_back(',');
    first = false;
    out += table[b];
  }
  out.push_back(']');
}

// ---- reader ----

struct ReadError {
  std::string what;
  size_t pos;  // index of the next unread byte when the error was found
};

constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  [[noreturn]] void fail(std::string what) const { throw ReadError{std::move(what), pos_}; }
  [[noreturn]] void fail_at(std::string what, size_t pos) const { throw ReadError{std::move(what), pos}; }

  bool at_end() const { return pos_ >= in_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }
  void bump() { ++pos_; }

  void skip_ws() {
    while (!at_end()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') ++pos_;
      else break;
    }
  }

  // Peeks the next non-blank byte; EOF is the given error.
  int next(const char* eof_text) {
    skip_ws();
    if (at_end()) fail(eof_text);
    return peek();
  }

  void literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (in_[pos_] != c) fail("expected ident");
      ++pos_;
    }
  }

  std::string string_token() {
    bump();  // opening quote
    std::string out;
    for (;;) {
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
    if (!utf8::is_valid(out.begin(), out.end())) fail("invalid unicode code point");
    return out;
  }

  uint32_t hex4() {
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

  struct Number {
    bool is_int = false;
    bool negative = false;
    uint64_t magnitude = 0;  // when is_int
    double value = 0;
  };

  Number number_token() {
    size_t start = pos_;
    Number n;
    if (peek() == '-') {
      n.negative = true;
      bump();
    }
    if (at_end()) fail("EOF while parsing a value");
    if (peek() == '0') {
      bump();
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
    if (!frac) {
      std::string_view digits = n.negative ? text.substr(1) : text;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
      if (ec == std::errc()) {
        n.is_int = !n.negative || n.magnitude <= (uint64_t{1} << 63);
      }
    }
    if (!n.is_int) {
      n.value = std::strtod(std::string(text).c_str(), nullptr);
      if (!std::isfinite(n.value)) fail_at("number out of range", pos_);
    }
    return n;
  }

  static std::string int_text(const Number& n) {
    return n.negative ? fmt::format("-{}", n.magnitude) : fmt::format("{}", n.magnitude);
  }

  static std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
  }

  static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }

  // Reads the value at the cursor only far enough to name its kind for a type error.
  std::string describe_value() {
    int c = peek();
    switch (c) {
      case 'n': literal("null"); return "null";
      case 't': literal("true"); return "boolean `true`";
      case 'f': literal("false"); return "boolean `false`";
      case '"': return "string " + quoted(string_token());
      case '[': return "sequence";
      case '{': return "map";
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = number_token();
          if (n.is_int) return "integer `" + int_text(n) + "`";
          return "floating point `" + float_text(n.value) + "`";
        }
        fail("expected value");
    }
  }

  [[noreturn]] void invalid_type(const char* expected) {
    std::string found = describe_value();
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  int64_t read_i64() {
    int c = next("EOF while parsing a value");
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n = number_token();
      if (n.is_int) {
        if (n.negative) return n.magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                                  : -static_cast<int64_t>(n.magnitude);
        if (n.magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return static_cast<int64_t>(n.magnitude);
        }
        fail(fmt::format("invalid value: integer `{}`, expected i64", n.magnitude));
      }
      fail(fmt::format("invalid type: floating point `{}`, expected i64", float_text(n.value)));
    }
    invalid_type("i64");
  }

  std::string read_string() {
    if (next("EOF while parsing a value") == '"') return string_token();
    invalid_type("a string");
  }

  std::optional<std::string> read_opt_string() {
    if (next("EOF while parsing a value") == 'n') {
      literal("null");
      return std::nullopt;
    }
    return read_string();
  }

  // Walks the elements of an array at the cursor, calling each(index) with the cursor on the element.
  template <typename F>
  void each_element(const char* expected, F&& each) {
    if (next("EOF while parsing a value") != '[') invalid_type(expected);
    bump();
    size_t i = 0;
    if (next("EOF while parsing a list") == ']') {
      bump();
      return;
    }
    for (;;) {
      each(i++);
      int c = next("EOF while parsing a list");
      if (c == ']') {
        bump();
        return;
      }
      if (c != ',') fail("expected `,` or `]`");
      bump();
      if (next("EOF while parsing a value") == ']') fail("trailing comma");
    }
  }

  std::vector<std::string> read_string_list() {
    std::vector<std::string> v;
    each_element("a sequence", [&](size_t) { v.push_back(read_string()); });
    return v;
  }

  std::string read_bytes() {
    std::string bytes;
    each_element("a sequence", [&](size_t) {
      int c = peek();
      if (c >= '0' && c <= '9') {
        // Fast path: plain small integers, the shape the writer produces.
        unsigned v = 0;
        size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9' && pos_ - start < 4) {
          v = v * 10 + (peek() - '0');
          bump();
        }
        int after = peek();
        bool plain = (after == ',' || after == ']' || after == ' ' || after == '\n' || after == '\r' ||
                      after == '\t' || after == -1) &&
                     !(in_[start] == '0' && pos_ - start > 1);
        if (plain) {
          if (v > 255) fail(fmt::format("invalid value: integer `{}`, expected u8", v));
          bytes.push_back(static_cast<char>(v));
          return;
        }
        pos_ = start;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = number_token();
        if (!n.is_int) fail(fmt::format("invalid type: floating point `{}`, expected u8", float_text(n.value)));
        if (n.negative && n.magnitude != 0) fail(fmt::format("invalid value: integer `{}`, expected u8", int_text(n)));
        if (n.magnitude > 255) fail(fmt::format("invalid value: integer `{}`, expected u8", n.magnitude));
        bytes.push_back(static_cast<char>(n.magnitude));
        return;
      }
      invalid_type("u8");
    });
    return bytes;
  }

  void skip_value(int depth = 0) {
    if (depth >= kMaxDepth) fail("recursion limit exceeded");
    int c = next("EOF while parsing a value");
    switch (c) {
      case 'n': literal("null"); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case '"': string_token(); return;
      case '[': each_element("", [&](size_t) { skip_value(depth + 1); }); return;
      case '{':
        each_member("", depth + 1, [&](const std::string&) {
          colon();
          skip_value(depth + 1);
        });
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

  // Walks the members of an object at the cursor; each(key) is called with the cursor on the value.
  // Leaves the cursor on the closing brace (not consumed) so missing fields are reported there.
  template <typename F>
  void each_member(const char* expected, int depth, F&& each) {
    if (depth >= kMaxDepth) fail("recursion limit exceeded");
    if (next("EOF while parsing a value") != '{') invalid_type(expected);
    bump();
    bool first = true;
    for (;;) {
      int c = next("EOF while parsing an object");
      if (c == '}') {
        if (!first) fail("trailing comma");
        break;
      }
      if (c != '"') fail("key must be a string");
      std::string key = string_token();
      if (next("EOF while parsing an object") != ':') fail("expected `:`");
      // A duplicate is reported before its value is read.
      each(key);
      first = false;
      c = next("EOF while parsing an object");
      if (c == '}') break;
      if (c != ',') fail("expected `,` or `}`");
      bump();
      if (next("EOF while parsing an object") == '}') fail("trailing comma");
    }
  }

  // After each_member: consume the closing brace.
  void close_object() { bump(); }

  void colon() {
    skip_ws();
    bump();  // ':' checked by each_member
  }

  size_t pos() const { return pos_; }
  std::string_view input() const { return in_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Field handling shared by the object and array forms.
template <typename Seen>
void duplicate_check(Reader& r, Seen& seen, size_t index, const std::string& key) {
  if (seen[index]) r.fail(fmt::format("duplicate field `{}`", key));
  seen[index] = true;
}

DraftAttachment read_attachment(Reader& r, int depth) {
  DraftAttachment a;
  int c = r.next("EOF while parsing a value");
  if (c == '[') {
    size_t count = 0;
    r.bump();
    auto next_element = [&] {
      int d = r.next("EOF while parsing a list");
      if (d == ']') r.fail(fmt::format("invalid length {}, expected struct DraftAttachment with 3 elements", count));
      if (d != ',') r.fail("expected `,` or `]`");
      r.bump();
    };
    if (r.next("EOF while parsing a list") == ']') {
      r.fail("invalid length 0, expected struct DraftAttachment with 3 elements");
    }
    a.filename = r.read_string();
    ++count;
    next_element();
    a.mime_type = r.read_opt_string();
    ++count;
    next_element();
    a.content = r.read_bytes();
    int d = r.next("EOF while parsing a list");
    if (d == ']') {
      r.bump();
      return a;
    }
    if (d == ',') {
      r.bump();
      if (r.next("EOF while parsing a list") == ']') r.fail("trailing comma");
    }
    r.fail("trailing characters");
  }
  std::array<bool, 3> seen{};
  r.each_member("struct DraftAttachment", depth, [&](const std::string& key) {
    if (key == "filename") {
      duplicate_check(r, seen, 0, key);
      r.colon();
      a.filename = r.read_string();
    } else if (key == "mimeType") {
      duplicate_check(r, seen, 1, key);
      r.colon();
      a.mime_type = r.read_opt_string();
    } else if (key == "content") {
      duplicate_check(r, seen, 2, key);
      r.colon();
      a.content = r.read_bytes();
    } else {
      r.colon();
      r.skip_value(depth + 1);
    }
  });
  if (!seen[0]) r.fail("missing field `filename`");
  if (!seen[2]) r.fail("missing field `content`");
  r.close_object();
  return a;
}

std::vector<DraftAttachment> read_attachments(Reader& r) {
  std::vector<DraftAttachment> v;
  r.each_element("a sequence", [&](size_t) { v.push_back(read_attachment(r, 2)); });
  return v;
}

constexpr const char* kFields[11] = {"accountId", "fromName", "fromEmail", "to",         "cc",         "subject",
                                     "bodyText",  "bodyHtml", "inReplyTo", "references", "attachments"};

void read_field(Reader& r, Draft& d, size_t index) {
  switch (index) {
    case 0: d.account_id = r.read_i64(); break;
    case 1: d.from_name = r.read_opt_string(); break;
    case 2: d.from_email = r.read_string(); break;
    case 3: d.to = r.read_string_list(); break;
    case 4: d.cc = r.read_string_list(); break;
    case 5: d.subject = r.read_string(); break;
    case 6: d.body_text = r.read_string(); break;
    case 7: d.body_html = r.read_opt_string(); break;
    case 8: d.in_reply_to = r.read_opt_string(); break;
    case 9: d.references = r.read_opt_string(); break;
    case 10: d.attachments = read_attachments(r); break;
  }
}

Draft read_draft(Reader& r) {
  Draft d;
  int c = r.next("EOF while parsing a value");
  if (c == '[') {
    r.bump();
    for (size_t i = 0; i < 11; ++i) {
      int e = r.next("EOF while parsing a list");
      if (e == ']') r.fail(fmt::format("invalid length {}, expected struct Draft with 11 elements", i));
      if (i > 0) {
        if (e != ',') r.fail("expected `,` or `]`");
        r.bump();
      }
      read_field(r, d, i);
    }
    int e = r.next("EOF while parsing a list");
    if (e == ']') {
      r.bump();
      return d;
    }
    if (e == ',') {
      r.bump();
      if (r.next("EOF while parsing a list") == ']') r.fail("trailing comma");
    }
    r.fail("trailing characters");
  }
  std::array<bool, 11> seen{};
  r.each_member("struct Draft", 0, [&](const std::string& key) {
    for (size_t i = 0; i < 11; ++i) {
      if (key == kFields[i]) {
        duplicate_check(r, seen, i, key);
        r.colon();
        read_field(r, d, i);
        return;
      }
    }
    r.colon();
    r.skip_value(1);
  });
  if (!seen[0]) r.fail("missing field `accountId`");
  if (!seen[2]) r.fail("missing field `fromEmail`");
  r.close_object();
  return d;
}

std::string with_position(const ReadError& e, std::string_view in) {
  // Line and column of the byte just read, the way the error is shown to the user.
  size_t end = std::min(in.size(), e.pos + 1);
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

}  // namespace

std::string draft_to_json(const Draft& d) {
  std::string out;
  size_t estimate = 256 + d.subject.size() + d.body_text.size() + (d.body_html ? d.body_html->size() : 0);
  for (const auto& a : d.attachments) estimate += 64 + a.filename.size() + a.content.size() * 4;
  out.reserve(estimate);
  out += "{\"accountId\":";
  out += std::to_string(d.account_id);
  out += ",\"fromName\":";
  put_opt(out, d.from_name);
  out += ",\"fromEmail\":";
  put_string(out, d.from_email);
  out += ",\"to\":";
  put_list(out, d.to);
  out += ",\"cc\":";
  put_list(out, d.cc);
  out += ",\"subject\":";
  put_string(out, d.subject);
  out += ",\"bodyText\":";
  put_string(out, d.body_text);
  out += ",\"bodyHtml\":";
  put_opt(out, d.body_html);
  out += ",\"inReplyTo\":";
  put_opt(out, d.in_reply_to);
  out += ",\"references\":";
  put_opt(out, d.references);
  out += ",\"attachments\":[";
  for (size_t i = 0; i < d.attachments.size(); ++i) {
    const auto& a = d.attachments[i];
    if (i) out.push_back(',');
    out += "{\"filename\":";
    put_string(out, a.filename);
    out += ",\"mimeType\":";
    put_opt(out, a.mime_type);
    out += ",\"content\":";
    put_bytes(out, a.content);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

tl::expected<Draft, std::string> draft_from_json(std::string_view bytes) {
  Reader r(bytes);
  try {
    Draft d = read_draft(r);
    r.skip_ws();
    if (!r.at_end()) r.fail("trailing characters");
    return d;
  } catch (const ReadError& e) {
    return tl::unexpected(with_position(e, bytes));
  } catch (const std::exception& e) {
    return tl::unexpected(with_position(ReadError{e.what(), r.pos()}, bytes));
  }
}

}  // namespace astel
