/*
 * Covers the streaming reader: read_document drives a callback over a Reader, read_fields matches
 * each key against a table of Field entries that mark which keys are required and calls back with
 * the entry's index, and every error carries the byte offset where reading stopped. The Quote mode
 * chooses whether messages quote the offending value or name only its kind. Also checks the
 * line-and-column rendering and the place-only messages of the general key-checking parsers.
 */
#include <gtest/gtest.h>

#include "util/json_keys.h"
#include "util/json_reader.h"

namespace astel::json {
namespace {

struct Pair {
  std::string name;
  int64_t n = 0;
};

// {"name": text (required), "n": i64 (optional)}, rendered as "ok name n" or the error at its byte.
std::string read_pair(std::string_view text, Quote quote) {
  // The indices passed to the callback follow this table: 0 is "name" (required), 1 is "n"
  // (optional).
  static constexpr std::array<Field, 2> kFields = {{{"name", true}, {"n"}}};
  auto p = read_document<Pair>(text, quote, [](Reader& r) {
    Pair p;
    read_fields(r, "struct Pair", 0, kFields, [&](size_t i) {
      if (i == 0) p.name = r.read_string();
      else p.n = r.read_i64();
    });
    return p;
  });
  // at_byte appends " at byte N" to the message.
  if (!p) return at_byte(p.error());
  return "ok " + p->name + " " + std::to_string(p->n);
}

// KindsOnly keeps value text such as "secret-2" out of the message, while Values quotes it. For
// {"n":1} the missing field is found at the closing brace, byte 6. Unlike ObjectReader, repeated
// unknown keys here are simply skipped.
TEST(JsonReader, FieldsAndErrorsWithTheirPlace) {
  struct Case {
    const char* input;
    const char* kinds_only;
    const char* values;  // nullptr: as kinds_only
  } cases[] = {
      {R"({"name":"a"})", "ok a 0", nullptr},
      {R"( {"n":-5,"x":{"deep":[1,"s",null]},"name":"b"} )", "ok b -5", nullptr},
      {R"({"n":1})", "missing field `name` at byte 6", nullptr},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at byte 18", nullptr},
      {R"({"x":1,"x":2,"name":"a"})", "ok a 0", nullptr},  // unknown keys are skipped, repeated or not
      {R"({"name":"secret-1","n":"secret-2"})", "invalid type: string, expected i64 at byte 33",
       "invalid type: string \"secret-2\", expected i64 at byte 33"},
      {R"({"name":12345})", "invalid type: integer, expected a string at byte 13",
       "invalid type: integer `12345`, expected a string at byte 13"},
      {R"({"name":"a","n":1.5})", "invalid type: floating point, expected i64 at byte 19",
       "invalid type: floating point `1.5`, expected i64 at byte 19"},
      {R"({"name":"a","n":9223372036854775808})", "invalid value: integer, expected i64 at byte 35",
       "invalid value: integer `9223372036854775808`, expected i64 at byte 35"},
      {R"({"name":null})", "invalid type: null, expected a string at byte 12", nullptr},
      {R"(["secret"])", "invalid type: sequence, expected struct Pair at byte 0", nullptr},
      {R"({"name":"secret)", "EOF while parsing a string at byte 15", nullptr},
      {R"({"name":"a"} {"secret":1})", "trailing characters at byte 13", nullptr},
      {R"({"name":"a\q"})", "invalid escape at byte 12", nullptr},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at byte 11", nullptr},
      {R"({"name":"a",})", "trailing comma at byte 12", nullptr},
      {"", "EOF while parsing a value at byte 0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_pair(c.input, Quote::KindsOnly), c.kinds_only);
    EXPECT_EQ(read_pair(c.input, Quote::Values), c.values ? c.values : c.kinds_only);
  }
}

// The nesting is refused before it can exhaust the stack: byte 143 is the 128th '[' after the
// 16-byte prefix.
TEST(JsonReader, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep = R"({"name":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(read_pair(deep, Quote::KindsOnly), "recursion limit exceeded at byte 143");
}

// The column counts the line's bytes up to and including the offset: byte 5 is the fourth byte
// after the newline at byte 1, giving column 4, while empty text has no byte to count and gives
// column 0.
TEST(JsonReader, LineAndColumn) {
  ReadError e{"missing field `x`", 5};
  EXPECT_EQ(at_line_column(e, "{\n\"a\":1}"), "missing field `x` at line 2 column 4");
  EXPECT_EQ(at_line_column(ReadError{"EOF while parsing a value", 0}, ""),
            "EOF while parsing a value at line 1 column 0");
}

// The general parser's text quotes what it last read; ours says only where it broke.
TEST(JsonKeys, ParseErrorsNameThePlaceNotTheText) {
  for (auto parse : {parse_json_unique_keys, parse_json_marking_duplicates}) {
    auto broken = parse(R"({"access":"secret-token)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "invalid JSON at byte 24");
    auto garbage = parse("{\"a\":secret}");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "invalid JSON at byte 6");
  }
  auto dup = parse_json_unique_keys(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `a`");
}

}  // namespace
}  // namespace astel::json
