#include "core/html/prefilter.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/html/allow_list.h"
#include "util/ascii.h"
#include "util/html_tags.h"

namespace astel::html {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_void(std::string_view n) {
  return in_list(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                     "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}
bool is_formatting(std::string_view n) {
  return in_list(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                     "tt", "u"});
}
// Elements that certainly are not "special" to the tree builder; everything else is taken as
// special, which only ever makes the estimate deeper.
bool is_plain_phrasing(std::string_view n) {
  return is_formatting(n) ||
         in_list(n, {"span", "abbr", "acronym", "bdi", "bdo", "cite", "data", "dfn", "kbd", "mark", "q", "rp",
                     "rt", "rtc", "ruby", "samp", "sub", "sup", "time", "var", "del", "ins", "label"});
}
// Elements after which the formatting list has a marker: closing one drops what is above it.
bool is_marker(std::string_view n) {
  return in_list(n, {"td", "th", "caption", "applet", "object", "marquee", "template"});
}
bool is_default_scope_boundary(std::string_view n) {
  return in_list(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "svg",
                     "math", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"});
}
bool is_table_scope_boundary(std::string_view n) { return in_list(n, {"html", "table", "template"}); }
bool closes_p(std::string_view n) {
  return in_list(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                     "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
                     "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
                     "listing", "form", "hr"});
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

// What the tree builder would hold open, estimated from above: entries stay until we are sure
// the parser closed them. A formatting element popped by a block end stays as "debt", because the
// parser may reconstruct it.
class DepthEstimate {
 public:
  size_t depth() const { return stack_.size(); }

  void start(const std::string& name) {
    if (name == "p" || closes_p(name)) close_in_scope("p", Scope::Button);
    if (name == "li") close_list_item({"li"});
    if (name == "dd" || name == "dt") close_list_item({"dd", "dt"});
    if (name == "td" || name == "th") close_in_table_scope({"td", "th"});
    if (name == "tr") close_in_table_scope({"tr"});
    if (name == "tbody" || name == "thead" || name == "tfoot") close_in_table_scope({"tbody", "thead", "tfoot"});
    if ((name == "option" || name == "optgroup") && !stack_.empty() && stack_.back().name == "option") pop_top();
    if ((name == "a" || name == "nobr") && !stack_.empty() && stack_.back().name == name && stack_.back().open)
      pop_top();
    stack_.push_back({name, is_formatting(name), true});
  }

  void end(const std::string& name) {
    if (is_formatting(name)) return end_formatting(name);
    if (name == "p") return close_in_scope("p", Scope::Button);
    if (name == "li") return close_in_scope("li", Scope::ListItem);
    if (is_table_scope_boundary(name) || name == "tr" || name == "tbody" || name == "thead" || name == "tfoot" ||
        name == "td" || name == "th")
      return close_in_table_scope({name});
    close_in_scope(name, Scope::Default);
  }

 private:
  struct Entry {
    std::string name;
    bool formatting;
    bool open;
  };
  enum class Scope { Default, Button, ListItem };
  std::vector<Entry> stack_;

  void pop_top() { stack_.pop_back(); }

  // Closes the open entry at index i and everything above it.
  void close_from(size_t i) {
    if (is_marker(stack_[i].name)) {
      stack_.resize(i);
      return;
    }
    std::vector<Entry> kept;
    for (size_t j = i + 1; j < stack_.size(); ++j) {
      if (stack_[j].formatting) kept.push_back({stack_[j].name, true, false});
    }
    stack_.resize(i);
    for (auto& e : kept) stack_.push_back(std::move(e));
  }

  void close_in_scope(std::string_view name, Scope scope) {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.open) continue;
      if (e.name == name) return close_from(i);
      if (is_default_scope_boundary(e.name)) return;
      if (scope == Scope::Button && e.name == "button") return;
      if (scope == Scope::ListItem && (e.name == "ol" || e.name == "ul")) return;
    }
  }

  void close_in_table_scope(std::initializer_list<std::string_view> names) {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.open) continue;
      if (in_list(e.name, names)) return close_from(i);
      if (is_table_scope_boundary(e.name)) return;
    }
  }

  void close_list_item(std::initializer_list<std::string_view> names) {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.open) continue;
      if (in_list(e.name, names)) return close_from(i);
      if (!is_plain_phrasing(e.name) && e.name != "address" && e.name != "div" && e.name != "p") return;
    }
  }

  void end_formatting(const std::string& name) {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].name != name) continue;
      // With a special element above it the parser restructures instead of closing, and an entry
      // it reconstructed may still be open: both stay counted.
      for (size_t j = i + 1; j < stack_.size(); ++j) {
        if (stack_[j].open && !is_plain_phrasing(stack_[j].name)) return;
      }
      if (stack_[i].open) close_from(i);
      else stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
};

struct Tag {
  std::string name;  // lower case
  bool end = false;
  size_t end_pos = 0;  // after '>', or the input size when the tag runs to the end
  bool complete = false;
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
    while (p < n && (is_ws(s[p]) || s[p] == '/')) ++p;
    if (p >= n) break;
    if (s[p] == '>') {
      tag.complete = true;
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

}  // namespace

std::string prefilter_html(std::string_view s, std::size_t max_depth) {
  std::string out;
  out.reserve(s.size());
  DepthEstimate estimate;
  const size_t n = s.size();
  size_t i = 0;
  // A head's content goes, up to its end tag or a body start tag. A head that ends neither way is
  // taken for none: the walk goes back to it, once, and keeps what follows it.
  constexpr size_t kNoHead = std::string_view::npos;
  size_t head_content = kNoHead;  // where the content of the head being dropped starts
  bool heads_end = true;          // false once a head was found to end nowhere
  auto head_ends_nowhere = [&] {
    if (head_content == kNoHead) return false;
    i = head_content;
    head_content = kNoHead;
    heads_end = false;
    return true;
  };
  while (i < n || head_ends_nowhere()) {
    const bool in_head = head_content != kNoHead;
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      if (!in_head) append_referenced(out, s.substr(i));
      i = n;
      continue;
    }
    if (!in_head) append_referenced(out, s.substr(i, lt - i));
    i = lt;
    if (i + 1 >= n) {
      if (!in_head) out += '<';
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
      if (!in_head) out += '<';
      ++i;
      continue;
    }
    Tag tag = read_tag(s, i);
    const size_t after = tag.end_pos;
    if (!tag.complete) {  // a tag cut off by the end of the text yields nothing
      i = n;
      continue;
    }
    if (!in_head && is_dropped_block(tag.name)) out += '\n';
    if (tag.end) {
      if (in_head) {
        if (tag.name == "head") head_content = kNoHead;
      } else {
        estimate.end(tag.name);
        out.append(s.substr(i, after - i));
      }
      i = after;
      continue;
    }
    if (in_head && tag.name == "body") head_content = kNoHead;
    const Raw raw = raw_kind(tag.name);
    if (raw != Raw::None) {
      size_t close = raw == Raw::Rest ? std::string_view::npos : find_end_tag(s, after, tag.name);
      std::string_view content = s.substr(after, close == std::string_view::npos ? n - after : close - after);
      if (raw != Raw::Drop && !in_head) append_escaped(out, content, raw == Raw::Text);
      Tag end = close == std::string_view::npos ? Tag{} : read_tag(s, close);
      i = end.complete ? end.end_pos : n;
      continue;
    }
    if (head_content != kNoHead || (tag.name == "head" && heads_end)) {
      if (head_content == kNoHead) head_content = after;
      i = after;
      continue;
    }
    if (is_void(tag.name)) {
      // nothing to estimate
    } else if (estimate.depth() >= max_depth) {
      i = after;  // too deep: the element goes, its content stays
      continue;
    } else {
      estimate.start(tag.name);
    }
    if (tag.attributes.size() > kMaxAttributesPerTag) {
      out.append(s.substr(i, tag.name_end - i));
      for (size_t a = 0; a < kMaxAttributesPerTag; ++a) {
        out += ' ';
        append_referenced(out, s.substr(tag.attributes[a].first, tag.attributes[a].second - tag.attributes[a].first));
      }
      out += '>';
    } else {
      append_referenced(out, s.substr(i, after - i));
    }
    i = after;
  }
  return out;
}

}  // namespace astel::html
