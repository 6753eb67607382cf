// A strict pull reader of JSON text, for records read straight from bytes (the stored Draft with its
// large byte arrays, StoredTokens, oauth.json): typed values at the cursor, objects read against a fixed
// field list (unknown keys skipped, a repeated key refused, missing fields named at the closing brace).
//
// Its errors say what broke and where. With Quote::KindsOnly (the default) they never repeat what was
// read: "invalid type: string, expected i64". Quote::Values names the value as well
// ("invalid type: string \"1\", expected i64"); use it only where the input cannot be a secret.
// The reader throws ReadError internally; read_document turns it into a value, so no exception leaves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace astel::json {

struct ReadError {
  std::string what;
  size_t offset = 0;  // bytes read before the error was found
};

// "{what} at line {l} column {c}": the line and column (from 1) of the byte at which reading stopped.
std::string at_line_column(const ReadError& error, std::string_view input);
// "{what} at byte {offset}"
std::string at_byte(const ReadError& error);

enum class Quote { KindsOnly, Values };

inline constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view in, Quote quote = Quote::KindsOnly) : in_(in), quote_(quote) {}

  [[noreturn]] void fail(std::string what) const { throw ReadError{std::move(what), pos_}; }

  bool at_end() const { return pos_ >= in_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }
  void bump() { ++pos_; }
  size_t pos() const { return pos_; }

  void skip_ws();
  // The next non-blank byte, not consumed; the end of the input fails with eof_text.
  int next(const char* eof_text);
  // Only white space is left; otherwise "trailing characters".
  void expect_end();

  // Values at the cursor (white space before them skipped).
  int64_t read_i64();
  std::string read_string();
  std::optional<std::string> read_opt_string();  // null: none
  std::vector<std::string> read_string_list();
  std::string read_bytes();  // an array of integers 0..255, the bytes they stand for
  void skip_value(int depth);

  // Fails with "invalid type: {found}, expected {expected}" for the value at the cursor.
  [[noreturn]] void invalid_type(std::string_view expected);

  // Walks the elements of an array at the cursor, calling each(index) with the cursor on the element.
  template <typename F>
  void each_element(std::string_view expected, F&& each) {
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

  // Walks the members of an object at the cursor; each(key) is called with the cursor on the colon
  // (consume it with colon()). Leaves the cursor on the closing brace, not consumed, so missing fields
  // are reported there; close_object() consumes it.
  template <typename F>
  void each_member(std::string_view expected, int depth, F&& each) {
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
      each(key);
      first = false;
      c = next("EOF while parsing an object");
      if (c == '}') break;
      if (c != ',') fail("expected `,` or `}`");
      bump();
      if (next("EOF while parsing an object") == '}') fail("trailing comma");
    }
  }
  void colon() {
    skip_ws();
    bump();  // checked by each_member
  }
  void close_object() { bump(); }

 private:
  struct Number {
    bool is_int = false;
    bool negative = false;
    uint64_t magnitude = 0;  // when is_int
    double value = 0;
  };

  void literal(std::string_view word);
  std::string string_token();
  uint32_t hex4();
  Number number_token();
  std::string describe_value();
  // "integer `5`" with Quote::Values, "integer" with Quote::KindsOnly.
  std::string named(std::string_view kind, std::string_view value) const;
  static std::string int_text(const Number& n);
  static std::string float_text(double v);

  std::string_view in_;
  Quote quote_;
  size_t pos_ = 0;
};

// One key of a record read by read_fields.
struct Field {
  std::string_view key;
  bool required = false;
};

// Reads the object at the cursor against fields: read(index) reads the value of fields[index] (the
// cursor on it). Unknown keys are skipped with their value; a known key given twice fails with
// "duplicate field `k`" before its value is read; at the closing brace the first required field missing,
// in the order of fields, fails with "missing field `k`". Not an object: "invalid type: ..., expected {expected}".
template <size_t N, typename F>
void read_fields(Reader& r, std::string_view expected, int depth, const std::array<Field, N>& fields, F&& read) {
  std::array<bool, N> seen{};
  r.each_member(expected, depth, [&](const std::string& key) {
    for (size_t i = 0; i < N; ++i) {
      if (key != fields[i].key) continue;
      if (seen[i]) r.fail(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      r.colon();
      read(i);
      return;
    }
    r.colon();
    r.skip_value(depth + 1);
  });
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) r.fail(fmt::format("missing field `{}`", fields[i].key));
  }
  r.close_object();
}

// Reads one document: read(reader) reads the value, after which only white space may follow.
template <typename T, typename F>
tl::expected<T, ReadError> read_document(std::string_view input, Quote quote, F&& read) {
  Reader r(input, quote);
  try {
    T value = read(r);
    r.expect_end();
    return value;
  } catch (const ReadError& e) {
    return tl::unexpected(e);
  } catch (const std::exception& e) {
    return tl::unexpected(ReadError{e.what(), r.pos()});  // allocation failures; never the input
  }
}

}  // namespace astel::json
