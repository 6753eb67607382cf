// Strict readers for the values of command arguments. nlohmann converts leniently (5.0 to 5, -1 to a huge
// unsigned), so every integer kind and range is checked here by hand. A failure is the reader's reason text,
// e.g. "invalid type: string \"5\", expected i64" or "invalid value: integer `-1`, expected u32".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace astel::json_args {

template <typename T>
using Read = tl::expected<T, std::string>;

Read<std::int64_t> read_i64(const nlohmann::json& v);
Read<std::uint32_t> read_u32(const nlohmann::json& v);
Read<std::int32_t> read_i32(const nlohmann::json& v);
Read<std::string> read_text(const nlohmann::json& v);
Read<bool> read_bool(const nlohmann::json& v);
Read<std::vector<std::int64_t>> read_i64_list(const nlohmann::json& v);
// The value itself, when it is a JSON object; its fields are read by the type's own reader.
Read<nlohmann::json> read_object(const nlohmann::json& v);

// How a reason names an unexpected value: null, boolean `true`, integer `5`, floating point `5.0`,
// string "5", sequence, map.
std::string describe(const nlohmann::json& v);

}  // namespace astel::json_args
