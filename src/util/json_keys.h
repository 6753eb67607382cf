// Duplicate keys in JSON text. nlohmann keeps the last of two equal keys without a word; readers
// that must refuse duplicates (stored settings, typed command arguments) use these instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace astel {

// Parses one JSON value (white space around it allowed, nothing after it). Fails with the parser's
// text, or with "duplicate field `k`" when any object holds the key k twice.
tl::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text);

// Parses the arguments of a command call for the hosts' bridges. Top-level keys follow the last-wins
// rule of the protocol; an object nested inside an argument that held a key twice keeps the last
// value and is marked, so the argument's typed reader can refuse it (duplicate_key_of).
tl::expected<nlohmann::json, std::string> parse_command_args(std::string_view text);

// The key an object held twice, when parse_command_args marked it.
std::optional<std::string> duplicate_key_of(const nlohmann::json& object);

}  // namespace astel
