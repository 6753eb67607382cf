/*
 * Holds what the HTML sanitiser keeps. allowed_element binary-searches a name-sorted table of
 * element rules; attribute_allowed checks an attribute against a rule's list plus lang and title,
 * which every listed element takes; allowed_url filters and rewrites the value of a URL attribute
 * the way a browser reads it.
 */
#include "core/html/allow_list.h"

#include <algorithm>
#include <optional>
#include <iterator>
#include <string>

#include "util/ascii.h"

namespace astel::html {
namespace {

// Sorted by name.
constexpr std::string_view kAlign = "align";
// Must stay sorted in byte order, since allowed_element searches it with lower_bound and "<"; an
// entry out of place can be missed.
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
// Adding or removing an element means updating this count.
static_assert(std::size(kRules) == 75);

}  // namespace

// The match is exact and case-sensitive. The pointer is into the static table and stays valid for
// the whole program.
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

std::optional<std::string> allowed_url(std::string_view attribute, std::string_view value) {
  const bool image = attribute == "src";
  // Unsigned, so only controls and space are trimmed; bytes from 0x80 up stay.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!value.empty() && c0_or_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && c0_or_space(value.back())) value.remove_suffix(1);
  std::string url;
  url.reserve(value.size());
  for (char c : value) {
    // Removed anywhere in the value, so "java\tscript:x" reads as "javascript:x" and is rejected
    // as a scheme.
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }

  auto scheme_char = [](char c, bool first) {
    return is_ascii_alpha(c) || (!first && (is_ascii_digit(c) || c == '+' || c == '-' || c == '.'));
  };
  size_t colon = 0;
  while (colon < url.size() && scheme_char(url[colon], colon == 0)) ++colon;
  const bool has_scheme = colon > 0 && colon < url.size() && url[colon] == ':';
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  std::string scheme_written;  // an address of the http kind, as written out
  size_t rest = 0;
  if (has_scheme) {
    // Compared lower-cased, but an http(s) scheme is written back as given.
    const std::string scheme = ascii_lower(std::string_view(url).substr(0, colon));
    if (scheme == "http" || scheme == "https") {
      scheme_written = url.substr(0, colon);
      rest = colon + 1;
    } else {
      const bool allowed = scheme == "mailto" || scheme == "cid" || (image && scheme == "data");
      // Any other scheme keeps the whole value unchanged or drops it.
      return allowed ? std::optional<std::string>(std::move(url)) : std::nullopt;
    }
  } else if (url.size() >= 2 && is_slash(url[0]) && is_slash(url[1])) {
    scheme_written = "https";
  } else {
    // A relative value stays on a link and is dropped on an image source.
    return image ? std::nullopt : std::optional<std::string>(std::move(url));
  }

  // Browsers skip any run of slashes and backslashes before the host and take a backslash for a
  // slash up to the query.
  while (rest < url.size() && is_slash(url[rest])) ++rest;
  std::string out = scheme_written + "://";
  const size_t tail = std::min(url.find_first_of("?#", rest), url.size());
  for (size_t i = rest; i < tail; ++i) out += url[i] == '\\' ? '/' : url[i];
  out.append(url, tail);
  return out;
}

}  // namespace astel::html
