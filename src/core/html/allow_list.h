// What sanitised HTML may hold: the allowed elements with their attributes, the URL schemes, the
// rel every link carries.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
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

// What a URL attribute keeps, or nullopt when it goes. The value is read the way browsers read a
// URL (tabs and line breaks removed, controls and spaces trimmed at both ends) and written so read.
// A scheme passes only for http, https, mailto and cid, and data on an image source (src); an
// http(s) address and one starting with two slashes or backslashes (an https address) are written
// as scheme://host/path, so that everything downstream sees them as remote. A relative link stays;
// a relative image source goes, since it would load from the page's own origin.
std::optional<std::string> allowed_url(std::string_view attribute, std::string_view value);

}  // namespace astel::html
