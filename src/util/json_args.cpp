/*
 * Turns nlohmann JSON values into typed command arguments or error texts. Each scalar reader
 * checks the exact JSON type, and integers are also checked for range through read_integer. List
 * readers apply a scalar reader to each element, and ObjectReader records the first bad value and
 * the first missing required key and reports them in finish.
 */
#include "util/json_args.h"

#include <limits>

#include <fmt/format.h>

#include "util/json_keys.h"

namespace astel::json_args {
namespace {

// Any JSON integer, signed or unsigned, checked against [lo, hi].
template <typename T>
Read<T> read_integer(const nlohmann::json& v, std::string_view expected) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Unsigned comes first because nlohmann's is_number_integer is also true for unsigned values,
  // and the parser stores non-negative integers as unsigned.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // For an unsigned T the lower bound is 0, so read_u32 of -1 gives "invalid value: integer
    // `-1`, expected u32".
    bool below = lo < 0 ? i < static_cast<std::int64_t>(lo) : i < 0;
    // Both sides are compared as unsigned so that i and hi never mix signed and unsigned; for an
    // int64 T this is never true.
    bool above = i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(hi);
    if (below || above) return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    return static_cast<T>(i);
  }
  // Floats, strings and every other kind end here, e.g. "invalid type: floating point `5.0`,
  // expected i64".
  return tl::unexpected(invalid_type(v, expected));
}

}  // namespace

std::string describe(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // dump quotes and escapes the text, and the replace handler substitutes invalid UTF-8 instead
    // of throwing.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unknown value";
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Read<std::int64_t> read_i64(const nlohmann::json& v) { return read_integer<std::int64_t>(v, "i64"); }
Read<std::uint32_t> read_u32(const nlohmann::json& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::int32_t> read_i32(const nlohmann::json& v) { return read_integer<std::int32_t>(v, "i32"); }

Read<std::string> read_text(const nlohmann::json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<std::optional<std::string>> read_opt_text(const nlohmann::json& v) {
  // Any other value must be a string; a number fails with "expected a string".
  if (v.is_null()) return std::optional<std::string>();
  return read_text(v).map([](std::string s) { return std::optional<std::string>(std::move(s)); });
}

Read<std::vector<std::int64_t>> read_i64_list(const nlohmann::json& v) {
  return read_list<std::int64_t>(v, read_i64);
}

Read<std::vector<std::string>> read_text_list(const nlohmann::json& v) { return read_list<std::string>(v, read_text); }

Read<ObjectReader> ObjectReader::open(const nlohmann::json& v, std::string_view type_name) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, type_name));
  if (auto dup = duplicate_key_of(v)) return tl::unexpected(fmt::format("duplicate field `{}`", *dup));
  // The reader keeps a pointer to v, so v must outlive it and every required and optional call
  // made on it.
  return ObjectReader(v);
}

Read<void> ObjectReader::finish() const {
  // A bad value is reported before a missing key, even when the missing key was declared earlier.
  if (failure_) return tl::unexpected(*failure_);
  if (missing_) return tl::unexpected(fmt::format("missing field `{}`", *missing_));
  return {};
}

}  // namespace astel::json_args
