// Duplicate keys in JSON text. nlohmann keeps the last of two equal keys without a word; readers
// that must refuse duplicates (stored settings, typed command arguments) use these instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace astel {

// Parses one JSON value (white space around it allowed, nothing after it). Fails with
// "invalid JSON at byte {n}" (never a piece of the text), or with "duplicate field `k`" when any object
// holds the key k twice.
tl::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text);

// Parses like nlohmann (the last of two equal keys wins) but marks every object that held a key twice,
// so a typed reader of that object can refuse it (duplicate_key_of). The hosts' bridges parse command
// requests with it; readers that do not ask never see the mark.
tl::expected<nlohmann::json, std::string> parse_json_marking_duplicates(std::string_view text);

// The key an object held twice, when parse_json_marking_duplicates marked it.
std::optional<std::string> duplicate_key_of(const nlohmann::json& object);

}  // namespace astel
