// What an HTML parser builds from sanitised HTML, checked against the allow-list: the property
// that keeps mail safe whatever the sanitiser's writer does. Shared by the unit tests and the
// sanitiser's fuzz target.
#pragma once

#include <string>
#include <vector>
#include <algorithm>
#include <string_view>

#include <gumbo.h>

#include "core/html/allow_list.h"

namespace astel::test {

namespace detail {

inline std::string check_children(const GumboNode* parent) {
  const GumboVector& children = parent->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* node = static_cast<const GumboNode*>(children.data[i]);
    if (node->type == GUMBO_NODE_COMMENT) return "a comment";
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& element = node->v.element;
    GumboStringPiece original = element.original_tag;
    gumbo_tag_from_original_text(&original);
    std::string name = element.tag != GUMBO_TAG_UNKNOWN ? gumbo_normalized_tagname(element.tag)
                       : original.data                  ? std::string(original.data, original.length)
                                                        : std::string("?");
    const html::ElementRule* rule =
        element.tag_namespace == GUMBO_NAMESPACE_HTML && node->type == GUMBO_NODE_ELEMENT
            ? html::allowed_element(name)
            : nullptr;
    if (!rule) return "element <" + name + ">";
    bool has_rel = false;
    for (unsigned a = 0; a < element.attributes.length; ++a) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[a]);
      const std::string_view attr = attribute->name;
      const std::string_view value = attribute->value;
      if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) return "namespaced attribute on <" + name + ">";
      if (rule->name == "a" && attr == "rel") {
        if (value != html::kLinkRel) return "rel=\"" + std::string(value) + "\"";
        has_rel = true;
        continue;
      }
      if (!html::attribute_allowed(*rule, attr)) return "attribute " + std::string(attr) + " on <" + name + ">";
      if (html::is_url_attribute(attr) && html::allowed_url(attr, value) != value)
        return "URL " + std::string(attr) + "=\"" + std::string(value) + "\"";
    }
    if (rule->name == "a" && !has_rel) return "a link without rel";
    std::string inner = check_children(node);
    if (!inner.empty()) return inner;
  }
  return {};
}

}  // namespace detail

// The first thing in the parsed tree of html (read as the content of a div, as the reader's
// frame reads it) that the allow-list does not permit, for a failure message; empty when all is
// allowed.
inline std::string first_disallowed(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string found = detail::check_children(output->root);
  gumbo_destroy_output(&options, output);
  return found;
}

// The depth of the tree the parser builds from html as a fragment in a div, walked with a stack of
// its own: the root is 0, its children 1.
inline size_t parsed_depth(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> todo{{output->root, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    for (unsigned i = 0; i < node->v.element.children.length; ++i)
      todo.emplace_back(static_cast<const GumboNode*>(node->v.element.children.data[i]), depth + 1);
  }
  gumbo_destroy_output(&options, output);
  return deepest;
}

}  // namespace astel::test
