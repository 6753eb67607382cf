// The named character references of HTML.
#pragma once

#include <optional>
#include <string_view>

namespace astel::html {

// The UTF-8 text of a named reference, looked up by its name as written after "&", with its
// ";" when it has one ("amp;", "amp", "NotEqualTilde;"). Absent when HTML has no such name.
std::optional<std::string_view> lookup_html_entity(std::string_view name);

}  // namespace astel::html
