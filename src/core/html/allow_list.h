// What sanitised HTML may hold: the allowed elements with their attributes, the URL schemes, the
// rel every link carries.
#pragma once

#include <initializer_list>
#include <string_view>

namespace astel::html {

struct ElementRule {
  std::string_view name;
  std::initializer_list<std::string_view> attributes;  // besides lang and title
};

inline constexpr std::string_view kLinkRel = "noopener noreferrer nofollow";

// The rule of an allowed element (lower-case name), or null.
const ElementRule* allowed_element(std::string_view name);

bool attribute_allowed(const ElementRule& rule, std::string_view attribute);

// href, src and cite carry URLs.
bool is_url_attribute(std::string_view attribute);

// A URL with a scheme passes only for http, https, mailto, cid and data; a relative one passes.
// The scheme is read the way browsers do: leading controls and spaces ignored, tabs and line
// breaks inside removed.
bool url_allowed(std::string_view value);

}  // namespace astel::html
