/*
 * Covers the readers that turn a parsed JSON value into a typed argument. Each reader checks the
 * value's kind and, for integers, its range, and on failure returns text naming what was found,
 * with the value quoted, and what was expected. ObjectReader builds on these readers: fields are
 * read in the order the caller declares them, and finish reports the one error that wins, fed by
 * parse_json_marking_duplicates so that repeated keys are caught too.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/json_args.h"
#include "util/json_keys.h"

namespace astel::json_args {
namespace {

// Reads the value with the reader and renders the outcome: "ok <value>" or the reason.
template <typename F>
std::string outcome(F reader, const char* json_text) {
  // The text is parsed by nlohmann first, so the reader sees nlohmann's idea of the number kind; a
  // success is rendered as the dumped JSON of the result.
  auto r = reader(nlohmann::json::parse(json_text));
  if (!r) return r.error();
  return "ok " + nlohmann::json(*r).dump();
}

// 18446744073709551616 is past the unsigned 64-bit range, so nlohmann stores it as a floating
// point and the error is a type error, while 9223372036854775808 still fits unsigned and gives a
// value error; "5.0" also counts as floating point.
TEST(JsonArgs, IntegerReadersCheckKindAndRange) {
  struct Case {
    const char* reader;
    const char* input;
    const char* expected;
  } cases[] = {
      {"i64", "5", "ok 5"},
      {"i64", "-9223372036854775808", "ok -9223372036854775808"},
      {"i64", "9223372036854775807", "ok 9223372036854775807"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"i64", "5.0", "invalid type: floating point `5.0`, expected i64"},
      {"i64", "\"5\"", "invalid type: string \"5\", expected i64"},
      {"i64", "true", "invalid type: boolean `true`, expected i64"},
      {"i64", "null", "invalid type: null, expected i64"},
      {"i64", "[1]", "invalid type: sequence, expected i64"},
      {"i64", "{}", "invalid type: map, expected i64"},
      {"u32", "0", "ok 0"},
      {"u32", "4294967295", "ok 4294967295"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"i32", "-2147483648", "ok -2147483648"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.input);
    // Any reader name other than "i64" or "u32" falls through to read_i32.
    std::string got = std::string(c.reader) == "i64"   ? outcome(read_i64, c.input)
                      : std::string(c.reader) == "u32" ? outcome(read_u32, c.input)
                                                       : outcome(read_i32, c.input);
    EXPECT_EQ(got, c.expected);
  }
}

// A list reader reports its first bad element with the element's own expected type, and a
// non-array with "a sequence".
TEST(JsonArgs, TextBoolListAndObject) {
  EXPECT_EQ(outcome(read_text, "\"привет\""), "ok \"привет\"");
  EXPECT_EQ(outcome(read_text, "5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome(read_bool, "false"), "ok false");
  EXPECT_EQ(outcome(read_bool, "0"), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(outcome(read_i64_list, "[]"), "ok []");
  EXPECT_EQ(outcome(read_i64_list, "[1,-2]"), "ok [1,-2]");
  EXPECT_EQ(outcome(read_i64_list, "[1,\"2\"]"), "invalid type: string \"2\", expected i64");
  EXPECT_EQ(outcome(read_i64_list, "[1.5]"), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(outcome(read_i64_list, "7"), "invalid type: integer `7`, expected a sequence");
  EXPECT_EQ(outcome(read_text_list, "[\"a\",\"b\"]"), "ok [\"a\",\"b\"]");
  EXPECT_EQ(outcome(read_text_list, "[\"a\",null]"), "invalid type: null, expected a string");
  EXPECT_EQ(outcome(read_text_list, "null"), "invalid type: null, expected a sequence");
  // read_opt_text yields an optional, which this lambda maps to JSON so outcome can dump it: an
  // empty result becomes null.
  auto opt_text = [](const nlohmann::json& v) {
    return read_opt_text(v).map([](auto t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); });
  };
  EXPECT_EQ(outcome(opt_text, "null"), "ok null");
  EXPECT_EQ(outcome(opt_text, "\"x\""), "ok \"x\"");
  EXPECT_EQ(outcome(opt_text, "1"), "invalid type: integer `1`, expected a string");
}

// A small record read the way AddPasswordAccountParams, DraftIn and Settings are.
struct Sample {
  // Defaults stand when an optional key is absent, so an absent "kind" leaves "default".
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::string kind = "default";
  std::uint32_t size = 0;
};

// Returns the first error from parsing, from opening the object (named "struct Sample" in type
// errors) or from finish, otherwise the fields rendered with "-" for an absent name.
std::string read_sample(const char* text) {
  auto v = parse_json_marking_duplicates(text);
  if (!v) return v.error();
  auto o = ObjectReader::open(*v, "struct Sample");
  if (!o) return o.error();
  Sample s;
  // The required and optional calls return nothing that is checked here: their failures surface
  // only through finish, and the order of these calls is the declared order that decides which bad
  // value is reported.
  o->required("id", s.id, read_i64);
  o->optional("name", s.name, read_opt_text);
  o->optional("kind", s.kind, read_text);
  o->required("size", s.size, read_u32);
  if (auto done = o->finish(); !done) return done.error();
  return fmt::format("ok {} {} {} {}", s.id, s.name.value_or("-"), s.kind, s.size);
}

// {"size":-1,"kind":5} reports kind because kind is read before size; {"name":5,"id":1} reports
// the bad name, not the missing size; a null kind fails because read_text is not optional, while a
// null name is accepted. Unknown keys and their contents are ignored, but a repeated unknown key
// is still refused.
TEST(ObjectReader, ErrorsComeInTheirOrder) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"id":1,"size":2})", "ok 1 - default 2"},
      {R"({"size":2,"name":"n","kind":"k","id":1,"unknown":[{"id":"x"}]})", "ok 1 n k 2"},
      {R"({"id":1,"size":2,"name":null})", "ok 1 - default 2"},
      {"[]", "invalid type: sequence, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      // A repeated key comes first, then the first bad value in declared order, then the first missing key.
      {R"({"id":"x","id":1,"size":2})", "duplicate field `id`"},
      {R"({"unknown":1,"unknown":2,"id":1,"size":2})", "duplicate field `unknown`"},
      {R"({"size":-1,"kind":5})", "invalid type: integer `5`, expected a string"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":5,"id":1})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"k"})", "missing field `id`"},
      {R"({"id":1})", "missing field `size`"},
      {R"({"size":1,"kind":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample(c.input), c.expected) << c.input;
}

// The invalid byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8, before the value is
// quoted.
TEST(JsonArgs, DescribeReplacesInvalidUtf8) {
  EXPECT_EQ(describe(nlohmann::json(std::string("a\xff"))), "string \"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace astel::json_args
