#include "core/html/allow_list.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "util/ascii.h"

namespace astel::html {
namespace {

// Sorted by name.
constexpr std::string_view kAlign = "align";
const ElementRule kRules[] = {
    {"a", {"href", "hreflang"}},
    {"abbr", {}},
    {"acronym", {}},
    {"area", {}},
    {"article", {}},
    {"aside", {}},
    {"b", {}},
    {"bdi", {}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"br", {}},
    {"caption", {}},
    {"center", {}},
    {"cite", {}},
    {"code", {}},
    {"col", {kAlign, "char", "charoff", "span"}},
    {"colgroup", {kAlign, "char", "charoff", "span"}},
    {"data", {}},
    {"dd", {}},
    {"del", {"cite", "datetime"}},
    {"details", {}},
    {"dfn", {}},
    {"div", {}},
    {"dl", {}},
    {"dt", {}},
    {"em", {}},
    {"figcaption", {}},
    {"figure", {}},
    {"footer", {}},
    {"h1", {}},
    {"h2", {}},
    {"h3", {}},
    {"h4", {}},
    {"h5", {}},
    {"h6", {}},
    {"header", {}},
    {"hgroup", {}},
    {"hr", {kAlign, "size", "width"}},
    {"i", {}},
    {"img", {kAlign, "alt", "height", "src", "width"}},
    {"ins", {"cite", "datetime"}},
    {"kbd", {}},
    {"li", {}},
    {"map", {}},
    {"mark", {}},
    {"nav", {}},
    {"ol", {"start"}},
    {"p", {}},
    {"pre", {}},
    {"q", {"cite"}},
    {"rp", {}},
    {"rt", {}},
    {"rtc", {}},
    {"ruby", {}},
    {"s", {}},
    {"samp", {}},
    {"small", {}},
    {"span", {}},
    {"strike", {}},
    {"strong", {}},
    {"sub", {}},
    {"summary", {}},
    {"sup", {}},
    {"table", {kAlign, "char", "charoff", "summary"}},
    {"tbody", {kAlign, "char", "charoff"}},
    {"td", {kAlign, "char", "charoff", "colspan", "headers", "rowspan"}},
    {"th", {kAlign, "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
    {"thead", {kAlign, "char", "charoff"}},
    {"time", {}},
    {"tr", {kAlign, "char", "charoff"}},
    {"tt", {}},
    {"u", {}},
    {"ul", {}},
    {"var", {}},
    {"wbr", {}},
};
static_assert(std::size(kRules) == 75);

}  // namespace

const ElementRule* allowed_element(std::string_view name) {
  const auto* end = std::end(kRules);
  const auto* it = std::lower_bound(std::begin(kRules), end, name,
                                    [](const ElementRule& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

bool attribute_allowed(const ElementRule& rule, std::string_view attribute) {
  return attribute == "lang" || attribute == "title" ||
         std::find(rule.attributes.begin(), rule.attributes.end(), attribute) != rule.attributes.end();
}

bool is_url_attribute(std::string_view attribute) {
  return attribute == "href" || attribute == "src" || attribute == "cite";
}

bool url_allowed(std::string_view value) {
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
  std::string scheme;
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    const bool other = is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    if (!(is_ascii_alpha(c) || (other && !scheme.empty()))) return true;  // no scheme: relative
    scheme += ascii_lower(c);
  }
  // The loop ends at ':' with a scheme, or at the end of a value without ':' (relative).
  if (value.find(':') == std::string_view::npos) return true;
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "cid" || scheme == "data";
}

}  // namespace astel::html
