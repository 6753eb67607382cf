#include "core/html/sanitize.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "core/html/prefilter.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace astel::html {
namespace {

// Elements nested deeper than this in the parsed tree are unwrapped when serialising.
constexpr size_t kMaxOutputDepth = 512;

struct ElementRule {
  std::string_view name;
  std::initializer_list<std::string_view> attributes;
};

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

const ElementRule* rule_for(std::string_view name) {
  const auto* end = std::end(kRules);
  const auto* it = std::lower_bound(std::begin(kRules), end, name,
                                    [](const ElementRule& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

bool is_void(std::string_view name) {
  return name == "br" || name == "hr" || name == "img" || name == "wbr" || name == "col" || name == "area";
}

bool is_url_attribute(std::string_view attribute) {
  return attribute == "href" || attribute == "src" || attribute == "cite";
}

// A URL with a scheme keeps it only for http, https, mailto, cid and data; a relative one stays.
// The scheme is read the way browsers do: surrounding controls and spaces ignored, tabs and
// line breaks inside removed.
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

// The parser reads a raw C0 control as U+FFFD; a reference keeps the character as it was.
bool is_raw_control(char c) { return c > 0 && c < 0x20 && c != '\t' && c != '\n'; }

void append_control(std::string& out, char c) {
  out += "&#";
  out += std::to_string(static_cast<int>(c));
  out += ';';
}

// Escapes text content, or with in_attribute also '"' for a double-quoted attribute value.
void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': break;
      default:
        if (c == '"' && in_attribute) {
          out += "&quot;";
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else if (is_raw_control(c)) {
          append_control(out, c);
        } else {
          out += c;
        }
    }
  }
}

std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  return ascii_lower(name);
}

void append_start_tag(std::string& out, const ElementRule& rule, const GumboElement& element) {
  out += '<';
  out += rule.name;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view name = attribute->name;
    const bool allowed = name == "lang" || name == "title" ||
                         std::find(rule.attributes.begin(), rule.attributes.end(), name) != rule.attributes.end();
    if (!allowed) continue;
    if (is_url_attribute(name) && !url_allowed(attribute->value)) continue;
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, attribute->value, true);
    out += '"';
  }
  if (rule.name == "a") out += " rel=\"noopener noreferrer nofollow\"";
  out += '>';
}

struct Frame {
  const GumboVector* children;
  unsigned next = 0;
  std::string_view close;  // empty when the element was unwrapped
};

void serialize_children(std::string& out, const GumboNode* root) {
  std::vector<Frame> stack;
  stack.push_back({&root->v.element.children, 0, {}});
  size_t emitted_depth = 0;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.children->length) {
      if (!frame.close.empty()) {
        out += "</";
        out += frame.close;
        out += '>';
        --emitted_depth;
      }
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        append_escaped(out, node->v.text.text, false);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = node->v.element;
        const std::string name = element_name(element);
        if (name == "script" || name == "style") break;  // gone with their content, in any namespace
        const ElementRule* rule = element.tag_namespace == GUMBO_NAMESPACE_HTML ? rule_for(name) : nullptr;
        if (rule && emitted_depth < kMaxOutputDepth) {
          append_start_tag(out, *rule, element);
          if (is_void(rule->name)) break;
          // The parser drops a line feed right after <pre>; keep a leading one of the text.
          if (rule->name == "pre" && element.children.length > 0) {
            const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                first->v.text.text[0] == '\n')
              out += '\n';
          }
          ++emitted_depth;
          stack.push_back({&element.children, 0, rule->name});
        } else {
          stack.push_back({&element.children, 0, {}});
        }
        break;
      }
      default:
        break;  // comments, documents
    }
  }
}

}  // namespace

std::string sanitize_html(std::string_view html) {
  const std::string input = prefilter_html(to_valid_utf8(html));
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, input.data(), input.size());
  std::string out;
  if (output) {
    out.reserve(input.size());
    if (output->root && output->root->type == GUMBO_NODE_ELEMENT) serialize_children(out, output->root);
    gumbo_destroy_output(&options, output);
  }
  return out;
}

}  // namespace astel::html
