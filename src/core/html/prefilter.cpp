#include "core/html/prefilter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <gumbo.h>

#include "core/html/allow_list.h"
#include "core/html/open_elements.h"
#include "util/ascii.h"
#include "util/html_tags.h"

namespace astel::html {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Blocks that sanitising leaves out, keeping their content: a line feed before each of their tags
// keeps the words on either side apart, also where gumbo moves the last text of a form after it.
bool is_dropped_block(std::string_view name) {
  return word_break_of(name) != WordBreak::kNone && !allowed_element(name);
}

enum class Raw { None, Drop, Text, EscapedText, Rest };

Raw raw_kind(std::string_view n) {
  // What browsers never show; noscript's content they show with scripts off, as in the reader.
  if (in_list(n, {"script", "style", "title", "iframe", "noembed", "noframes"})) return Raw::Drop;
  if (n == "textarea") return Raw::Text;  // character references still apply
  if (n == "xmp" || n == "noscript") return Raw::EscapedText;
  if (n == "plaintext") return Raw::Rest;
  return Raw::None;
}

struct Tag {
  std::string name;  // lower case
  bool end = false;
  size_t end_pos = 0;  // after '>', or the input size when the tag runs to the end
  bool complete = false;
  bool self_closing = false;  // ends in "/>"
  std::vector<std::pair<size_t, size_t>> attributes;  // spans of "name[=value]"
  size_t name_end = 0;
};

// Reads the tag at s[i] == '<' followed by a letter (or "</" and a letter), the way the HTML
// tokenizer does: quoted attribute values may hold '>'.
Tag read_tag(std::string_view s, size_t i) {
  Tag tag;
  const size_t n = s.size();
  size_t p = i + 1;
  if (s[p] == '/') {
    tag.end = true;
    ++p;
  }
  while (p < n && !is_ws(s[p]) && s[p] != '/' && s[p] != '>') tag.name += ascii_lower(s[p++]);
  tag.name_end = p;
  while (p < n) {
    const size_t gap = p;
    while (p < n && (is_ws(s[p]) || s[p] == '/')) ++p;
    if (p >= n) break;
    if (s[p] == '>') {
      tag.complete = true;
      tag.self_closing = p > gap && s[p - 1] == '/';
      tag.end_pos = p + 1;
      return tag;
    }
    const size_t attr_start = p;
    ++p;  // the first character may be '='
    while (p < n && !is_ws(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=') ++p;
    size_t q = p;
    while (q < n && is_ws(s[q])) ++q;
    if (q < n && s[q] == '=') {
      ++q;
      while (q < n && is_ws(s[q])) ++q;
      if (q < n && (s[q] == '"' || s[q] == '\'')) {
        size_t close = s.find(s[q], q + 1);
        if (close == std::string_view::npos) break;
        p = close + 1;
      } else {
        while (q < n && !is_ws(s[q]) && s[q] != '>') ++q;
        p = q;
      }
    }
    tag.attributes.emplace_back(attr_start, p);
  }
  tag.end_pos = n;
  return tag;
}

// Whether an annotation-xml start tag marks its content as HTML: its first encoding attribute
// is text/html or application/xhtml+xml, in any case.
bool holds_html(std::string_view s, const Tag& tag) {
  for (const auto& [from, to] : tag.attributes) {
    std::string_view attribute = s.substr(from, to - from);
    const size_t eq = attribute.find('=', 1);
    std::string_view name = attribute.substr(0, eq);
    while (!name.empty() && is_ws(name.back())) name.remove_suffix(1);
    if (!ascii_iequals(name, "encoding")) continue;
    if (eq == std::string_view::npos) return false;
    std::string_view value = attribute.substr(eq + 1);
    while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return ascii_iequals(value, "text/html") || ascii_iequals(value, "application/xhtml+xml");
  }
  return false;
}

// Appends text in which character references count. HTML reads a numeric reference past U+10FFFF
// as U+FFFD, gumbo one past 2^31 as stray bytes of its value: such a reference is written as U+FFFD's.
void append_referenced(std::string& out, std::string_view text) {
  const size_t n = text.size();
  size_t copied = 0;
  for (size_t amp = text.find("&#"); amp != std::string_view::npos; amp = text.find("&#", amp + 1)) {
    size_t j = amp + 2;
    const bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    uint32_t value = 0;
    bool past = false;
    for (; j < n && (hex ? ascii_hex_value(text[j]) >= 0 : is_ascii_digit(text[j])); ++j) {
      if (past) continue;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? ascii_hex_value(text[j]) : text[j] - '0');
      past = value > 0x10FFFF;
    }
    if (!past) continue;
    if (j < n && text[j] == ';') ++j;
    out.append(text.substr(copied, amp - copied));
    out += "&#xFFFD;";
    copied = j;
    amp = j - 1;
  }
  out.append(text.substr(copied));
}

// Raw text content as text: '<' escaped, and '&' too unless references count in it.
void append_escaped(std::string& out, std::string_view text, bool references) {
  if (references) {
    size_t from = 0;
    for (size_t lt = text.find('<'); lt != std::string_view::npos; from = lt + 1, lt = text.find('<', from)) {
      append_referenced(out, text.substr(from, lt - from));
      out += "&lt;";
    }
    append_referenced(out, text.substr(from));
    return;
  }
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
}

size_t comment_end(std::string_view s, size_t i) {
  // i points at "<!--"; the comment ends at "-->" or "--!>", or at once for "<!-->" and "<!--->".
  const size_t body = i + 4;
  if (s.compare(body, 1, ">") == 0) return body + 1;
  if (s.compare(body, 2, "->") == 0) return body + 2;
  for (size_t p = s.find("--", body); p != std::string_view::npos; p = s.find("--", p + 1)) {
    if (s.compare(p, 3, "-->") == 0) return p + 3;
    if (s.compare(p, 4, "--!>") == 0) return p + 4;
  }
  return s.size();
}

// What tells two formatting elements apart to the parser: their attributes, by name, the first of
// each name. Values are compared as written, so two the parser takes as equal may differ here,
// which only keeps more open.
std::string attribute_key(std::string_view s, const Tag& tag) {
  std::vector<std::pair<std::string, std::string_view>> attributes;
  const size_t count = std::min(tag.attributes.size(), kMaxAttributesPerTag);
  for (size_t a = 0; a < count; ++a) {
    std::string_view attribute = s.substr(tag.attributes[a].first, tag.attributes[a].second - tag.attributes[a].first);
    const size_t eq = attribute.find('=', 1);
    std::string_view name = attribute.substr(0, eq);
    while (!name.empty() && is_ws(name.back())) name.remove_suffix(1);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : attribute.substr(eq + 1);
    while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    std::string lower = ascii_lower(name);
    if (std::none_of(attributes.begin(), attributes.end(), [&](const auto& p) { return p.first == lower; }))
      attributes.emplace_back(std::move(lower), value);
  }
  std::sort(attributes.begin(), attributes.end());
  std::string key;
  for (const auto& [name, value] : attributes) {
    key += name;
    key += '=';
    key += std::to_string(value.size());
    key += ':';
    key += value;
  }
  return key;
}

// Where a template's content ends: after the end tag that matches its start, or at the end.
size_t template_end(std::string_view s, size_t from) {
  size_t open = 1;
  for (size_t lt = s.find('<', from); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
    const bool end = lt + 1 < s.size() && s[lt + 1] == '/';
    const size_t name = lt + (end ? 2 : 1);
    if (s.size() - name < 8 || !ascii_iequals(s.substr(name, 8), "template")) continue;
    if (name + 8 < s.size() && !is_ws(s[name + 8]) && s[name + 8] != '>' && s[name + 8] != '/') continue;
    if (!end) {
      ++open;
    } else if (--open == 0) {
      const size_t gt = s.find('>', name);
      return gt == std::string_view::npos ? s.size() : gt + 1;
    }
  }
  return s.size();
}

bool is_space_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ws(c); });
}

}  // namespace

std::size_t tag_close(std::string_view html, std::size_t lt) {
  const Tag tag = read_tag(html, lt);
  return tag.complete ? tag.end_pos - 1 : std::string_view::npos;
}

bool ends_head(std::string_view name) {
  static constexpr std::string_view kHeadContent[] = {"base", "basefont", "bgsound", "link", "meta", "title",
                                                      "noscript", "noframes", "style", "script", "template", "head",
                                                      "html", "menuitem"};
  if (std::find(std::begin(kHeadContent), std::end(kHeadContent), name) != std::end(kHeadContent)) return false;
  // Names the parser does not know, such as an office document's xml island, stay in the head.
  return gumbo_tag_enum(std::string(name).c_str()) != GUMBO_TAG_UNKNOWN;
}

std::string prefilter_html(std::string_view s, std::size_t max_depth) {
  std::string out;
  out.reserve(s.size());
  // The model follows the adoption agency's restructuring of misnested formatting from above; a
  // few levels of the bound are left for what it does not see.
  OpenElements open(max_depth - max_depth / 16, kMaxFormattingDepth);
  std::vector<std::string> closes;
  const size_t n = s.size();
  size_t i = 0;
  // A head's content goes, up to what ends a head in a browser: its end tag, the body, an element a
  // head cannot hold, or text. A head start tag once the body has begun is nothing.
  bool in_head = false;
  bool body_begun = false;
  size_t unknown_in_head = 0;  // elements of unknown names open in the head: their text stays hidden
  auto emit_text = [&](std::string_view text) {
    if (text.empty()) return;
    const bool space = is_space_only(text);
    if (in_head && (space || unknown_in_head > 0)) return;
    in_head = false;
    if (!space) body_begun = true;
    open.text(!space);
    append_referenced(out, text);
  };
  while (i < n) {
    size_t lt = s.find('<', i);
    emit_text(s.substr(i, (lt == std::string_view::npos ? n : lt) - i));
    if (lt == std::string_view::npos) break;
    i = lt;
    if (i + 1 >= n) {
      emit_text("<");
      ++i;
      continue;
    }
    const char next = s[i + 1];
    if (next == '!') {
      if (s.compare(i, 4, "<!--") == 0) {
        i = comment_end(s, i);
      } else if (s.compare(i, 9, "<![CDATA[") == 0) {
        size_t e = s.find("]]>", i + 9);
        i = e == std::string_view::npos ? n : e + 3;
      } else {
        size_t e = s.find('>', i + 2);
        i = e == std::string_view::npos ? n : e + 1;
      }
      continue;
    }
    if (next == '?' || (next == '/' && (i + 2 >= n || !is_ascii_alpha(s[i + 2])))) {
      // "</>" is dropped by the tokenizer; the rest are bogus comments up to '>'.
      size_t e = s.find('>', i + 2);
      i = e == std::string_view::npos ? n : e + 1;
      continue;
    }
    if (!is_ascii_alpha(next) && next != '/') {
      emit_text("<");
      ++i;
      continue;
    }
    Tag tag = read_tag(s, i);
    const size_t after = tag.end_pos;
    if (!tag.complete) break;  // a tag cut off by the end of the text yields nothing
    if (in_head) {
      const bool ends = tag.end ? (tag.name == "head" || tag.name == "body" || tag.name == "html" || tag.name == "br")
                                : (tag.name == "body" || ends_head(tag.name));
      if (!ends) {
        if (gumbo_tag_enum(tag.name.c_str()) == GUMBO_TAG_UNKNOWN && !tag.self_closing) {
          if (!tag.end) ++unknown_in_head;
          else if (unknown_in_head > 0) --unknown_in_head;
        }
        const Raw raw = tag.end ? Raw::None : raw_kind(tag.name);
        i = after;
        if (raw != Raw::None) {  // a raw-text element's content is no tag
          const size_t close = raw == Raw::Rest ? std::string_view::npos : find_end_tag(s, after, tag.name);
          Tag end = close == std::string_view::npos ? Tag{} : read_tag(s, close);
          i = end.complete ? end.end_pos : n;
        }
        continue;
      }
      in_head = false;
      if (tag.name == "head" || tag.name == "body") {
        i = after;
        continue;
      }
    }
    if (tag.name == "select" || (tag.name == "template" && tag.end)) {
      i = after;  // a select's own rules would read the rest; its options' words stay
      continue;
    }
    if (tag.name == "template") {
      i = template_end(s, after);  // shown by no browser
      continue;
    }
    closes.clear();
    if (tag.end) {
      const bool kept = open.end(tag.name, closes) == OpenElements::Verdict::Keep;
      for (const std::string& name : closes) out += "</" + name + ">";
      if (is_dropped_block(tag.name)) out += '\n';
      if (kept) out.append(s.substr(i, after - i));
      i = after;
      continue;
    }
    if (tag.name == "head") {
      if (!body_begun) {
        in_head = true;
        unknown_in_head = 0;
      }
      i = after;
      continue;
    }
    const bool foreign = open.foreign(tag.name);
    const Raw raw = foreign ? Raw::None : raw_kind(tag.name);
    if (foreign && !tag.self_closing && raw_kind(tag.name) == Raw::Drop) {
      // An svg's title or style hides its content up to its end tag, or to the end of the svg.
      const size_t own = find_end_tag(s, after, tag.name);
      const size_t root = std::min(find_end_tag(s, after, "svg"), find_end_tag(s, after, "math"));
      if (own != std::string_view::npos && own < root) {
        Tag end = read_tag(s, own);
        i = end.complete ? end.end_pos : n;
      } else {
        i = root == std::string_view::npos ? n : root;
      }
      continue;
    }
    if (!foreign && raw != Raw::None) {
      if (is_dropped_block(tag.name)) out += '\n';
      size_t close = raw == Raw::Rest ? std::string_view::npos : find_end_tag(s, after, tag.name);
      std::string_view content = s.substr(after, close == std::string_view::npos ? n - after : close - after);
      if (raw != Raw::Drop && !content.empty()) {
        const bool space = is_space_only(content);
        if (!space) body_begun = true;
        open.text(!space);
        append_escaped(out, content, raw == Raw::Text);
      }
      Tag end = close == std::string_view::npos ? Tag{} : read_tag(s, close);
      i = end.complete ? end.end_pos : n;
      continue;
    }
    OpenElements::StartTag start{tag.name, tag.self_closing, attribute_key(s, tag), false};
    if (tag.name == "annotation-xml") start.html_content = holds_html(s, tag);
    const bool kept = open.start(start, closes) == OpenElements::Verdict::Keep;
    for (const std::string& name : closes) out += "</" + name + ">";
    if (is_dropped_block(tag.name)) out += '\n';
    i = after;
    if (!kept) continue;  // ignored by the parser, or too deep: the element goes, its content stays
    if (tag.name != "html" && tag.name != "body") body_begun = true;
    if (tag.name == "annotation-xml") {
      // Written again with only the attribute that decides how its content is parsed, as the
      // model read it; the element does not survive sanitising.
      out += start.html_content ? "<annotation-xml encoding=\"text/html\">" : "<annotation-xml>";
      continue;
    }
    if (tag.attributes.size() > kMaxAttributesPerTag) {
      out.append(s.substr(lt, tag.name_end - lt));
      for (size_t a = 0; a < kMaxAttributesPerTag; ++a) {
        out += ' ';
        append_referenced(out, s.substr(tag.attributes[a].first, tag.attributes[a].second - tag.attributes[a].first));
      }
      out += tag.self_closing ? " />" : ">";
    } else {
      append_referenced(out, s.substr(lt, after - lt));
    }
  }
  return out;
}

}  // namespace astel::html
