#include <gtest/gtest.h>

#include "util/json_args.h"

namespace astel::json_args {
namespace {

// Reads the value with the reader and renders the outcome: "ok <value>" or the reason.
template <typename F>
std::string outcome(F reader, const char* json_text) {
  auto r = reader(nlohmann::json::parse(json_text));
  if (!r) return r.error();
  return "ok " + nlohmann::json(*r).dump();
}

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
    std::string got = std::string(c.reader) == "i64"   ? outcome(read_i64, c.input)
                      : std::string(c.reader) == "u32" ? outcome(read_u32, c.input)
                                                       : outcome(read_i32, c.input);
    EXPECT_EQ(got, c.expected);
  }
}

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
  EXPECT_EQ(outcome(read_object, "{\"a\":1}"), "ok {\"a\":1}");
  EXPECT_EQ(outcome(read_object, "[]"), "invalid type: sequence, expected a JSON object");
}

TEST(JsonArgs, DescribeReplacesInvalidUtf8) {
  EXPECT_EQ(describe(nlohmann::json(std::string("a\xff"))), "string \"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace astel::json_args
