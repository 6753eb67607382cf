#include "core/html/prefilter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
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

// What the depth estimate needs to know of a tag name, worked out once per distinct name.
enum Trait : unsigned {
  kVoid = 1u << 0,
  kFormatting = 1u << 1,
  kPhrasing = 1u << 2,  // certainly not "special" to the tree builder; anything else is taken as special
  kMarker = 1u << 3,    // the formatting list has a marker after it: closing one drops what is above
  kScopeBoundary = 1u << 4,
  kTableScopeBoundary = 1u << 5,
  kClosesP = 1u << 6,
  kTablePart = 1u << 7,            // ignored outside a table or template
  kSvgIntegration = 1u << 8,       // in svg, its content follows the HTML rules
  kMathTextIntegration = 1u << 9,  // in MathML, so does its content but mglyph and malignmark
};

unsigned classify(std::string_view n) {
  unsigned t = 0;
  if (in_list(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                  "input", "keygen", "link", "meta", "param", "source", "track", "wbr"}))
    t |= kVoid;
  if (in_list(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"}))
    t |= kFormatting | kPhrasing;
  if (in_list(n, {"span", "abbr", "acronym", "bdi", "bdo", "cite", "data", "dfn", "kbd", "mark", "q", "rp", "rt",
                  "rtc", "ruby", "samp", "sub", "sup", "time", "var", "del", "ins", "label"}))
    t |= kPhrasing;
  if (in_list(n, {"td", "th", "caption", "applet", "object", "marquee", "template"})) t |= kMarker;
  // svg and math are no scope boundary to the parser, but as one they only make the estimate deeper.
  if (in_list(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "svg", "math",
                  "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"}))
    t |= kScopeBoundary;
  if (in_list(n, {"html", "table", "template"})) t |= kTableScopeBoundary;
  if (in_list(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                  "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
                  "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "hr"}))
    t |= kClosesP;
  if (in_list(n, {"caption", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"})) t |= kTablePart;
  if (in_list(n, {"foreignobject", "desc", "title"})) t |= kSvgIntegration;
  if (in_list(n, {"mi", "mo", "mn", "ms", "mtext"})) t |= kMathTextIntegration;
  return t;
}

// Names the estimate tells apart; interned first, so their ids are these values.
enum Name : uint32_t {
  kP, kLi, kDd, kDt, kTd, kTh, kTr, kTbody, kThead, kTfoot, kCaption, kOption, kOptgroup, kA, kNobr, kButton,
  kOl, kUl, kAddress, kDiv, kTable, kTemplate, kSvg, kMath, kAnnotationXml, kMglyph, kMalignmark,
};
constexpr std::string_view kNames[] = {
    "p", "li", "dd", "dt", "td", "th", "tr", "tbody", "thead", "tfoot", "caption", "option", "optgroup", "a",
    "nobr", "button", "ol", "ul", "address", "div", "table", "template", "svg", "math", "annotation-xml",
    "mglyph", "malignmark",
};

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

enum class Ns : uint8_t { Html, Svg, Math };

// What the tree builder would hold open, estimated from above: entries stay until we are sure
// the parser closed them. A formatting element popped by a block end stays as "debt", because the
// parser may reconstruct it. Inside svg and math every start tag nests (the fragment parser keeps
// even the HTML ones there) unless it closes itself, and end tags close by name. Tag names are
// interned, and counts of what is open let most scope searches end at once, so a tag costs about
// the same at any depth.
class DepthEstimate {
 public:
  DepthEstimate() {
    for (std::string_view n : kNames) intern(n);
  }

  size_t depth() const { return stack_.size(); }
  // Formatting elements held on the stack, open or owed.
  size_t formatting_depth() const { return formatting_; }
  bool formatting(uint32_t name) const { return traits_[name] & kFormatting; }

  uint32_t intern(std::string_view name) {
    auto [it, added] = ids_.try_emplace(std::string(name), static_cast<uint32_t>(traits_.size()));
    if (added) {
      traits_.push_back(classify(name));
      open_.push_back(0);
      all_.push_back(0);
      foreign_.push_back(0);
    }
    return it->second;
  }

  // Whether a start tag of this name would be a foreign element, whose content is never raw text.
  bool foreign(uint32_t name) const { return follows_foreign_rules(name); }

  // Whether the parser keeps an element open for this start tag.
  bool opens(uint32_t name, bool self_closing) const {
    if (follows_foreign_rules(name) || name == kSvg || name == kMath) return !self_closing;
    if (traits_[name] & kVoid) return false;
    return !(traits_[name] & kTablePart) || open_[kTable] + open_[kTemplate] > 0;
  }

  // For a start tag that opens(); html_content says an annotation-xml holds HTML.
  void start(uint32_t name, bool html_content) {
    if (follows_foreign_rules(name)) return push_foreign(name, top_open()->ns, html_content);
    if (name == kSvg) return push_foreign(name, Ns::Svg, false);
    if (name == kMath) return push_foreign(name, Ns::Math, false);
    const unsigned traits = traits_[name];
    if (traits & kClosesP) close_in_scope(kP, Scope::Button);
    if (name == kLi) close_list_item({kLi});
    if (name == kDd || name == kDt) close_list_item({kDd, kDt});
    if (name == kTd || name == kTh) close_in_table_scope({kTd, kTh});
    if (name == kTr) close_in_table_scope({kTr});
    if (name == kTbody || name == kThead || name == kTfoot) close_in_table_scope({kTbody, kThead, kTfoot});
    if (name == kTable) close_table_in_table_context();
    const Entry* top = stack_.empty() ? nullptr : &stack_.back();
    const bool top_is_html = top && top->ns == Ns::Html;
    if ((name == kOption || name == kOptgroup) && top_is_html && top->name == kOption) pop();
    if ((name == kA || name == kNobr) && top_is_html && top->name == name && top->open) pop();
    push({name, traits, Ns::Html, true, false});
  }

  void end(uint32_t name) {
    if (!stack_.empty() && stack_.back().ns != Ns::Html) {
      // In foreign content the nearest foreign element of that name closes; an end tag that
      // matches none goes on to the HTML rules below.
      if (foreign_[name] > 0) {
        for (size_t i = stack_.size(); i-- > 0 && stack_[i].ns != Ns::Html;) {
          if (stack_[i].name == name) return close_from(i);
        }
      }
    } else if (const Entry* top = top_open(); top && top->ns != Ns::Html && top != &stack_.back()) {
      return;  // debt above foreign content: which rules the parser follows is not known
    }
    const unsigned traits = traits_[name];
    if (traits & kFormatting) return end_formatting(name);
    if (name == kP) return close_in_scope(kP, Scope::Button);
    if (name == kLi) return close_in_scope(kLi, Scope::ListItem);
    if ((traits & kTableScopeBoundary) || name == kTr || name == kTbody || name == kThead || name == kTfoot ||
        name == kTd || name == kTh)
      return close_in_table_scope({name});
    close_in_scope(name, Scope::Default);
  }

 private:
  struct Entry {
    uint32_t name;
    unsigned traits;
    Ns ns;
    bool open;
    bool html_content;  // an HTML integration point: start tags inside follow the HTML rules
  };
  enum class Scope { Default, Button, ListItem };
  std::vector<Entry> stack_;
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<unsigned> traits_;
  // Per name: HTML entries open, HTML entries open or owed, foreign entries.
  std::vector<uint32_t> open_, all_, foreign_;
  size_t formatting_ = 0;

  const Entry* top_open() const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].open) return &stack_[i];
    }
    return nullptr;
  }

  bool follows_foreign_rules(uint32_t name) const {
    const Entry* top = top_open();
    if (!top || top->ns == Ns::Html || top->html_content) return false;
    if (top->ns == Ns::Math && (top->traits & kMathTextIntegration)) return name == kMglyph || name == kMalignmark;
    if (top->ns == Ns::Svg && (top->traits & kSvgIntegration)) return false;
    return !(top->ns == Ns::Math && top->name == kAnnotationXml && name == kSvg);
  }

  void count(const Entry& e, int delta) {
    if (e.ns != Ns::Html) {
      foreign_[e.name] += delta;
      return;
    }
    all_[e.name] += delta;
    if (e.open) open_[e.name] += delta;
    if (e.traits & kFormatting) formatting_ += delta;
  }
  void push(const Entry& e) {
    count(e, 1);
    stack_.push_back(e);
  }
  void pop() {
    count(stack_.back(), -1);
    stack_.pop_back();
  }
  void push_foreign(uint32_t name, Ns ns, bool html_content) {
    const unsigned kept = kScopeBoundary | kSvgIntegration | kMathTextIntegration;
    push({name, traits_[name] & kept, ns, true, ns == Ns::Math && name == kAnnotationXml && html_content});
  }
  static bool is_html(const Entry& e, std::initializer_list<uint32_t> names) {
    return e.ns == Ns::Html && std::find(names.begin(), names.end(), e.name) != names.end();
  }
  uint32_t open_count(std::initializer_list<uint32_t> names) const {
    uint32_t n = 0;
    for (uint32_t name : names) n += open_[name];
    return n;
  }

  // Closes the entry at index i and everything above it.
  void close_from(size_t i) {
    const bool marker = stack_[i].ns == Ns::Html && (stack_[i].traits & kMarker);
    std::vector<Entry> kept;
    for (size_t j = i + 1; !marker && j < stack_.size(); ++j) {
        const Entry& e = stack_[j];
      if (e.ns == Ns::Html && (e.traits & kFormatting)) kept.push_back({e.name, e.traits, Ns::Html, false, false});
    }
    while (stack_.size() > i) pop();
    for (const Entry& e : kept) push(e);
  }

  void close_in_scope(uint32_t name, Scope scope) {
    if (open_[name] == 0) return;
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.open) continue;
      if (is_html(e, {name})) return close_from(i);
      if (e.traits & kScopeBoundary) return;
      if (scope == Scope::Button && is_html(e, {kButton})) return;
      if (scope == Scope::ListItem && is_html(e, {kOl, kUl})) return;
    }
  }

  void close_in_table_scope(std::initializer_list<uint32_t> names) {
    if (open_count(names) == 0) return;
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.open) continue;
      if (is_html(e, names)) return close_from(i);
      if (e.ns == Ns::Html && (e.traits & kTableScopeBoundary)) return;
    }
  }

  // A table start tag where a table's own content stands (not in a cell or caption) closes that table.
  void close_table_in_table_context() {
    if (open_count({kTable}) == 0) return;
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.open || e.ns != Ns::Html) continue;
      if (e.name == kTable) return close_from(i);
      if (e.name == kTd || e.name == kTh || e.name == kCaption || e.name == kTemplate) return;
    }
  }

  void close_list_item(std::initializer_list<uint32_t> names) {
    if (open_count(names) == 0) return;
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.open) continue;
      if (is_html(e, names)) return close_from(i);
      if (!(e.traits & kPhrasing) && !is_html(e, {kAddress, kDiv, kP})) return;
    }
  }

  void end_formatting(uint32_t name) {
    if (all_[name] == 0) return;
    for (size_t i = stack_.size(); i-- > 0;) {
      if (!is_html(stack_[i], {name})) continue;
      // With a special element above it the parser restructures instead of closing, and an entry
      // it reconstructed may still be open: both stay counted.
      for (size_t j = i + 1; j < stack_.size(); ++j) {
        if (stack_[j].open && !(stack_[j].traits & kPhrasing)) return;
      }
      if (stack_[i].open) return close_from(i);
      count(stack_[i], -1);
      stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
};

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
        estimate.end(estimate.intern(tag.name));
        out.append(s.substr(i, after - i));
      }
      i = after;
      continue;
    }
    if (in_head && tag.name == "body") head_content = kNoHead;
    // A foreign element that closes itself (an svg's <title/>) has no content to take.
    const bool empty_foreign = tag.self_closing && !in_head && estimate.foreign(estimate.intern(tag.name));
    const Raw raw = empty_foreign ? Raw::None : raw_kind(tag.name);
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
    const uint32_t name = estimate.intern(tag.name);
    if (!estimate.opens(name, tag.self_closing)) {
      // nothing to estimate
    } else if (estimate.depth() >= max_depth ||
               (estimate.formatting(name) && estimate.formatting_depth() >= kMaxFormattingDepth)) {
      i = after;  // too deep: the element goes, its content stays
      continue;
    } else if (name == kAnnotationXml) {
      // Written again with only the attribute that decides how its content is parsed, as the
      // estimate read it; the element does not survive sanitising.
      const bool html_content = holds_html(s, tag);
      estimate.start(name, html_content);
      out += html_content ? "<annotation-xml encoding=\"text/html\">" : "<annotation-xml>";
      i = after;
      continue;
    } else {
      estimate.start(name, false);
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
