/*
 * Classifies HTML tags for text extraction. read_tag splits the text between "<" and ">" into an
 * end flag, a name and the rest, and word_break_of looks the name up in a sorted table by binary
 * search. find_end_tag scans for an element's closing tag, and hides_content names the elements
 * whose content is not shown.
 */
#include "util/html_tags.h"

#include <algorithm>
#include <array>

#include "util/ascii.h"

namespace astel {
namespace {

struct Breaking {
  std::string_view name;
  WordBreak kind;
};

// Sorted by name, lower case.
constexpr std::array<Breaking, 44> kBreaking{{
    {"address", WordBreak::kLine},    {"article", WordBreak::kLine},    {"aside", WordBreak::kLine},
    {"blockquote", WordBreak::kLine}, {"br", WordBreak::kLine},         {"caption", WordBreak::kLine},
    {"center", WordBreak::kLine},     {"dd", WordBreak::kLine},         {"details", WordBreak::kLine},
    {"dialog", WordBreak::kLine},     {"dir", WordBreak::kLine},        {"div", WordBreak::kLine},
    {"dl", WordBreak::kLine},         {"dt", WordBreak::kLine},         {"fieldset", WordBreak::kLine},
    {"figcaption", WordBreak::kLine}, {"figure", WordBreak::kLine},     {"footer", WordBreak::kLine},
    {"form", WordBreak::kLine},       {"h1", WordBreak::kLine},         {"h2", WordBreak::kLine},
    {"h3", WordBreak::kLine},         {"h4", WordBreak::kLine},         {"h5", WordBreak::kLine},
    {"h6", WordBreak::kLine},         {"header", WordBreak::kLine},     {"hr", WordBreak::kLine},
    {"legend", WordBreak::kLine},     {"li", WordBreak::kLine},         {"listing", WordBreak::kLine},
    {"main", WordBreak::kLine},       {"menu", WordBreak::kLine},       {"nav", WordBreak::kLine},
    {"ol", WordBreak::kLine},         {"p", WordBreak::kLine},          {"pre", WordBreak::kLine},
    {"search", WordBreak::kLine},     {"section", WordBreak::kLine},    {"summary", WordBreak::kLine},
    {"table", WordBreak::kLine},      {"td", WordBreak::kCell},         {"th", WordBreak::kCell},
    {"tr", WordBreak::kLine},         {"ul", WordBreak::kLine},
}};
// The binary search in word_break_of relies on this order. The 44 must match the number of
// entries: fewer entries leave empty names at the end, which break the order and fail this check.
static_assert(std::is_sorted(kBreaking.begin(), kBreaking.end(),
                             [](const Breaking& a, const Breaking& b) { return a.name < b.name; }));

constexpr bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

TagText read_tag(std::string_view inside) {
  TagText tag;
  if (!inside.empty() && inside.front() == '/') {
    tag.end = true;
    inside.remove_prefix(1);
  }
  size_t k = 0;
  while (k < inside.size() && is_ascii_alnum(inside[k])) ++k;
  // Examples: "/div class=x" gives end, "div" and " class=x"; "br/" gives "br" and "/".
  tag.name = inside.substr(0, k);
  tag.rest = inside.substr(k);
  // A name followed by anything else is not an element name: "a-b" stops at "-" and gets an empty
  // name, as do "!DOCTYPE html" and " b", which do not start with a letter or digit.
  if (!tag.rest.empty() && !is_tag_space(tag.rest.front()) && tag.rest.front() != '/') tag.name = {};
  return tag;
}

size_t find_end_tag(std::string_view html, size_t from, std::string_view name) {
  for (size_t p = html.find("</", from); p != std::string_view::npos; p = html.find("</", p + 2)) {
    // Each "</" is tried in turn; the characters after it are lowered before the comparison, which
    // is why name must already be lower case.
    size_t q = p + 2;
    size_t k = 0;
    while (k < name.size() && q + k < html.size() && ascii_lower(html[q + k]) == name[k]) ++k;
    if (k < name.size()) continue;
    q += k;
    // The name must end here, so "</divx" does not count as "</div"; the end of html also counts
    // as an end.
    if (q >= html.size() || is_tag_space(html[q]) || html[q] == '/' || html[q] == '>') return p;
  }
  return std::string_view::npos;
}

WordBreak word_break_of(std::string_view name) {
  constexpr size_t kLongest = 10;  // "blockquote", "figcaption"
  // No listed name is longer than ten characters, so longer names are inline without a lookup and
  // buf never overflows.
  if (name.empty() || name.size() > kLongest) return WordBreak::kNone;
  char buf[kLongest];
  for (size_t i = 0; i < name.size(); ++i) buf[i] = ascii_lower(name[i]);
  const std::string_view lower(buf, name.size());
  auto it = std::lower_bound(kBreaking.begin(), kBreaking.end(), lower,
                             [](const Breaking& b, std::string_view n) { return b.name < n; });
  // lower_bound gives the first entry that is not below the name; only an exact match counts.
  return it != kBreaking.end() && it->name == lower ? it->kind : WordBreak::kNone;
}

bool hides_content(std::string_view name, bool in_svg) {
  for (std::string_view hidden : {"script", "style", "title", "template", "iframe", "noembed", "noframes"}) {
    if (ascii_iequals(name, hidden)) return true;
  }
  return in_svg && (ascii_iequals(name, "desc") || ascii_iequals(name, "metadata"));
}

}  // namespace astel
