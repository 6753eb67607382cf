#include "core/html/open_elements.h"

#include <algorithm>
#include <array>

#include <gumbo.h>

namespace astel::html {
namespace {

// How the "in body" rules treat a start tag.
enum class Start : uint8_t {
  kOther,       // reconstruct the formatting elements, insert
  kIgnored,     // html, body, frameset, head, frame; table parts outside a table
  kBlock,       // close a p in button scope, insert
  kHeading,     // the same, and a heading that is the current node closes
  kForm,        // ignored while the form pointer is set
  kListItem,    // li: an open li in reach closes, then as a block
  kDefinition,  // dd, dt: the same for dd and dt
  kButton,      // an open button in scope closes first
  kAnchor,      // an a in the formatting list closes first (adoption agency)
  kFormatting,  // reconstruct, insert, add to the formatting list
  kNobr,        // like formatting; an open nobr in scope closes first
  kObject,      // applet, marquee, object: reconstruct, insert, add a marker
  kTable,       // close a p in button scope, insert, in table
  kVoid,        // reconstruct; the element closes at once
  kEmpty,       // inserted and closed at once, nothing reconstructed
  kHr,          // close a p in button scope; closes at once
  kOption,      // an option that is the current node closes; reconstruct, insert
  kRuby,        // rp, rt: implied end tags when a ruby is in scope, insert
  kForeign,     // svg, math
};

// How the "in body" rules treat an end tag.
enum class End : uint8_t {
  kOther,       // the nearest element of the name closes, unless a special element stands above it
  kIgnored,     // body, html (no body is open in a fragment)
  kBlock,       // in scope: implied end tags, pop to it
  kForm,        // only the form element pointed to leaves the stack
  kP,           // in button scope; else an empty p is made
  kLi,          // in list item scope
  kDefinition,  // dd, dt in scope
  kHeading,     // any heading in scope: pop to the nearest heading
  kFormatting,  // the adoption agency
  kObject,      // in table scope: pop to it, clear the formatting list to its marker
  kBr,          // as a br start tag
};

enum Trait : unsigned {
  kSpecial = 1u << 0,
  kScope = 1u << 1,    // bounds every scope
  kImplied = 1u << 2,  // closed by implied end tags
  kHeadingName = 1u << 3,
  kTableContext = 1u << 4,  // the stack is cleared back to these
  kUnknown = 1u << 5,
  kFormattingName = 1u << 6,       // a name gumbo does not know: every such end tag matches every such element
};

struct Rule {
  std::string_view name;
  Start start;
  End end;
  unsigned traits;
};

constexpr unsigned kSp = kSpecial;
// One rule per name the parser treats apart; every other name is kOther, kOther, not special.
constexpr Rule kRules[] = {
    {"a", Start::kAnchor, End::kFormatting, kFormattingName},
    {"address", Start::kBlock, End::kBlock, kSp},
    {"applet", Start::kObject, End::kObject, kSp | kScope},
    {"area", Start::kVoid, End::kOther, kSp},
    {"article", Start::kBlock, End::kBlock, kSp},
    {"aside", Start::kBlock, End::kBlock, kSp},
    {"b", Start::kFormatting, End::kFormatting, kFormattingName},
    {"base", Start::kEmpty, End::kOther, kSp},
    {"basefont", Start::kEmpty, End::kOther, kSp},
    {"bgsound", Start::kEmpty, End::kOther, kSp},
    {"big", Start::kFormatting, End::kFormatting, kFormattingName},
    {"blockquote", Start::kBlock, End::kBlock, kSp},
    {"body", Start::kIgnored, End::kIgnored, kSp},
    {"br", Start::kVoid, End::kBr, kSp},
    {"button", Start::kButton, End::kBlock, kSp},
    {"caption", Start::kIgnored, End::kOther, kSp | kScope},
    {"center", Start::kBlock, End::kBlock, kSp},
    {"code", Start::kFormatting, End::kFormatting, kFormattingName},
    {"col", Start::kIgnored, End::kOther, kSp},
    {"colgroup", Start::kIgnored, End::kOther, kSp},
    {"dd", Start::kDefinition, End::kDefinition, kSp | kImplied},
    {"details", Start::kBlock, End::kBlock, kSp},
    {"dir", Start::kBlock, End::kBlock, kSp},
    {"div", Start::kBlock, End::kBlock, kSp},
    {"dl", Start::kBlock, End::kBlock, kSp},
    {"dt", Start::kDefinition, End::kDefinition, kSp | kImplied},
    {"em", Start::kFormatting, End::kFormatting, kFormattingName},
    {"embed", Start::kVoid, End::kOther, kSp},
    {"fieldset", Start::kBlock, End::kBlock, kSp},
    {"figcaption", Start::kBlock, End::kBlock, kSp},
    {"figure", Start::kBlock, End::kBlock, kSp},
    {"font", Start::kFormatting, End::kFormatting, kFormattingName},
    {"footer", Start::kBlock, End::kBlock, kSp},
    {"form", Start::kForm, End::kForm, kSp},
    {"frame", Start::kIgnored, End::kOther, kSp},
    {"frameset", Start::kIgnored, End::kOther, kSp},
    {"h1", Start::kHeading, End::kHeading, kSp | kHeadingName},
    {"h2", Start::kHeading, End::kHeading, kSp | kHeadingName},
    {"h3", Start::kHeading, End::kHeading, kSp | kHeadingName},
    {"h4", Start::kHeading, End::kHeading, kSp | kHeadingName},
    {"h5", Start::kHeading, End::kHeading, kSp | kHeadingName},
    {"h6", Start::kHeading, End::kHeading, kSp | kHeadingName},
    {"head", Start::kIgnored, End::kOther, kSp},
    {"header", Start::kBlock, End::kBlock, kSp},
    {"hgroup", Start::kBlock, End::kBlock, kSp},
    {"hr", Start::kHr, End::kOther, kSp},
    {"html", Start::kIgnored, End::kIgnored, kSp | kScope | kTableContext},
    {"i", Start::kFormatting, End::kFormatting, kFormattingName},
    {"image", Start::kVoid, End::kOther, 0},
    {"img", Start::kVoid, End::kOther, kSp},
    {"input", Start::kVoid, End::kOther, kSp},
    {"isindex", Start::kHr, End::kOther, kSp},
    {"keygen", Start::kVoid, End::kOther, 0},
    {"li", Start::kListItem, End::kLi, kSp | kImplied},
    {"link", Start::kEmpty, End::kOther, kSp},
    {"listing", Start::kBlock, End::kBlock, kSp},
    {"main", Start::kOther, End::kOther, 0},  // not yet a block to gumbo 0.10
    {"marquee", Start::kObject, End::kObject, kSp | kScope},
    {"math", Start::kForeign, End::kOther, 0},
    {"menu", Start::kBlock, End::kBlock, kSp},
    {"menuitem", Start::kEmpty, End::kOther, kSp},
    {"meta", Start::kEmpty, End::kOther, kSp},
    {"nav", Start::kBlock, End::kBlock, kSp},
    {"nobr", Start::kNobr, End::kFormatting, kFormattingName},
    {"object", Start::kObject, End::kObject, kSp | kScope},
    {"ol", Start::kBlock, End::kBlock, kSp},
    {"optgroup", Start::kOption, End::kOther, kImplied},
    {"option", Start::kOption, End::kOther, kImplied},
    {"p", Start::kBlock, End::kP, kSp | kImplied},
    {"param", Start::kEmpty, End::kOther, kSp},
    {"pre", Start::kBlock, End::kBlock, kSp},
    {"rp", Start::kRuby, End::kOther, kImplied},
    {"rt", Start::kRuby, End::kOther, kImplied},
    {"s", Start::kFormatting, End::kFormatting, kFormattingName},
    {"section", Start::kBlock, End::kBlock, kSp},
    {"small", Start::kFormatting, End::kFormatting, kFormattingName},
    {"source", Start::kEmpty, End::kOther, 0},
    {"strike", Start::kFormatting, End::kFormatting, kFormattingName},
    {"strong", Start::kFormatting, End::kFormatting, kFormattingName},
    {"summary", Start::kBlock, End::kBlock, kSp},
    {"svg", Start::kForeign, End::kOther, 0},
    {"table", Start::kTable, End::kOther, kSp | kScope | kTableContext},
    {"tbody", Start::kIgnored, End::kOther, kSp | kTableContext},
    {"td", Start::kIgnored, End::kOther, kSp | kScope},
    {"tfoot", Start::kIgnored, End::kOther, kSp | kTableContext},
    {"th", Start::kIgnored, End::kOther, kSp | kScope},
    {"thead", Start::kIgnored, End::kOther, kSp | kTableContext},
    {"tr", Start::kIgnored, End::kOther, kSp | kTableContext},
    {"track", Start::kEmpty, End::kOther, 0},
    {"tt", Start::kFormatting, End::kFormatting, kFormattingName},
    {"u", Start::kFormatting, End::kFormatting, kFormattingName},
    {"ul", Start::kBlock, End::kBlock, kSp},
    {"wbr", Start::kVoid, End::kOther, kSp},
};

const Rule* rule_of(std::string_view name) {
  const auto* end = std::end(kRules);
  const auto* it = std::lower_bound(std::begin(kRules), end, name, [](const Rule& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Names the model refers to, interned first in this order.
enum Id : uint32_t {
  kA, kP, kLi, kDd, kDt, kButton, kNobr, kRuby, kOption, kTable, kTbody, kThead, kTfoot, kTr, kTd, kTh, kCaption,
  kColgroup, kCol, kHtml, kForm, kAddress, kDiv, kSvg, kMath, kMi, kMo, kMn, kMs, kMtext, kAnnotationXml,
  kForeignObject, kDesc, kTitle, kMglyph, kMalignmark, kOl, kUl,
};
constexpr std::string_view kIds[] = {
    "a", "p", "li", "dd", "dt", "button", "nobr", "ruby", "option", "table", "tbody", "thead", "tfoot", "tr", "td",
    "th", "caption", "colgroup", "col", "html", "form", "address", "div", "svg", "math", "mi", "mo", "mn", "ms",
    "mtext", "annotation-xml", "foreignobject", "desc", "title", "mglyph", "malignmark", "ol", "ul",
};

enum Scope { kDefault, kButtonScope, kListScope, kTableScope };

Start start_of(std::string_view name) {
  const Rule* r = rule_of(name);
  return r ? r->start : Start::kOther;
}
End end_of(std::string_view name) {
  const Rule* r = rule_of(name);
  return r ? r->end : End::kOther;
}

}  // namespace

OpenElements::OpenElements(std::size_t max_depth, std::size_t max_formatting)
    : max_depth_(max_depth), max_formatting_(max_formatting) {
  for (std::string_view n : kIds) intern(n);
}

uint32_t OpenElements::intern(std::string_view name) {
  auto [it, added] = names_.try_emplace(std::string(name), static_cast<uint32_t>(traits_.size()));
  if (added) {
    spelling_.push_back(it->first);
    const Rule* r = rule_of(name);
    unsigned t = r ? r->traits : 0;
    if (gumbo_tag_enum(it->first.c_str()) == GUMBO_TAG_UNKNOWN) t |= kUnknown;
    traits_.push_back(t);
    html_count_.push_back(0);
    foreign_count_.push_back(0);
  }
  return it->second;
}

bool OpenElements::is_html(const Entry& e, uint32_t name) const { return e.ns == Ns::Html && e.name == name; }

bool OpenElements::special(const Entry& e) const {
  if (e.ns == Ns::Html) return traits(e.name) & kSpecial;
  if (e.ns == Ns::Math) return e.name == kMi || e.name == kMo || e.name == kMn || e.name == kMs || e.name == kMtext || e.name == kAnnotationXml;
  return e.name == kForeignObject || e.name == kDesc;
}

bool OpenElements::scope_boundary(const Entry& e, int scope) const {
  if (e.ns == Ns::Html) {
    if (scope == kTableScope) return e.name == kTable || e.name == kHtml;
    if (traits(e.name) & kScope) return true;
    return (scope == kButtonScope && e.name == kButton) || (scope == kListScope && (e.name == kOl || e.name == kUl));
  }
  if (scope == kTableScope) return false;
  if (e.ns == Ns::Math) return e.name == kMi || e.name == kMo || e.name == kMn || e.name == kMs || e.name == kMtext || e.name == kAnnotationXml;
  return e.name == kForeignObject || e.name == kDesc || e.name == kTitle;
}

// Whether the parser takes a start tag by the HTML rules where the stack stands (gumbo's
// dispatch between HTML and foreign content). In a fragment no start tag breaks out of foreign
// content: it nests there.
bool OpenElements::html_rules_for_start(uint32_t name) const {
  if (stack_.empty()) return true;
  const Entry& top = stack_.back();
  if (top.ns == Ns::Html) return true;
  if (top.ns == Ns::Math) {
    if (top.name == kMi || top.name == kMo || top.name == kMn || top.name == kMs || top.name == kMtext)
      return name != kMglyph && name != kMalignmark;
    if (top.name == kAnnotationXml) return name == kSvg || top.html_content;
    return false;
  }
  return top.name == kForeignObject || top.name == kDesc || top.name == kTitle;
}

bool OpenElements::foreign(std::string_view name) { return !html_rules_for_start(intern(name)); }

void OpenElements::push(uint32_t name, Ns ns, bool html_content) {
  const uint32_t level = stack_.empty() ? 1 : stack_.back().level + 1;
  stack_.push_back({name, ns, html_content, -1, next_serial_++, level, level});
  if (ns == Ns::Html) {
    ++html_count_[name];
    if (traits(name) & kUnknown) ++unknown_count_;
    if (traits(name) & kFormattingName) ++formatting_open_;
  } else {
    ++foreign_count_[name];
  }
}

void OpenElements::pop() { remove_at(stack_.size() - 1); }

void OpenElements::remove_at(std::size_t index) {
  const Entry& e = stack_[index];
  if (e.ns == Ns::Html) {
    --html_count_[e.name];
    if (traits(e.name) & kUnknown) --unknown_count_;
    if (traits(e.name) & kFormattingName) --formatting_open_;
  } else {
    --foreign_count_[e.name];
  }
  if (e.formatting >= 0) {
    Formatting& f = pool_[static_cast<size_t>(e.formatting)];
    f.open = false;
    if (f.listed) ++pending_;
  }
  // Its subtree stays in the tree below what is below it on the stack (or nearer the root).
  if (index > 0) stack_[index - 1].deepest = std::max(stack_[index - 1].deepest, e.deepest);
  stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Text or an element that closes at once goes below the current node.
void OpenElements::reach_below_top() {
  if (!stack_.empty()) stack_.back().deepest = std::max(stack_.back().deepest, stack_.back().level + 1);
}

// Pops everything above index. Formatting elements among them would stay in the formatting list,
// to be reopened in every later block: when the parser would pop each of them as the current node
// on its end tag, those end tags are written before the tag at hand and the elements leave the list.
void OpenElements::pop_above(std::size_t index) {
  std::ptrdiff_t deepest = -1;  // the lowest formatting element above index that is in the list
  for (size_t i = index + 1; i < stack_.size(); ++i) {
    const Entry& e = stack_[i];
    if (e.formatting >= 0 && pool_[static_cast<size_t>(e.formatting)].listed) {
      deepest = static_cast<std::ptrdiff_t>(i);
      break;
    }
  }
  if (deepest >= 0 && closes_) {
    bool clean = true;
    for (size_t i = static_cast<size_t>(deepest); clean && i < stack_.size(); ++i) {
      const Entry& e = stack_[i];
      if (e.ns != Ns::Html) continue;  // a foreign end tag closes the current node of its name
      const End end = end_of(spelling_[e.name]);
      const bool plain = end == End::kOther || end == End::kBlock || end == End::kP || end == End::kLi ||
                         end == End::kDefinition || end == End::kHeading || end == End::kFormatting;
      if (!plain || (traits(e.name) & (kTableContext | kScope))) clean = false;
    }
    // A formatting end tag finds the last entry of its name in the list after the last marker,
    // once those above it have left: it must be this one.
    std::vector<int32_t> gone;
    for (size_t i = stack_.size(); clean && i-- > static_cast<size_t>(deepest);) {
      const Entry& e = stack_[i];
      if (e.formatting < 0 || !pool_[static_cast<size_t>(e.formatting)].listed) continue;
      int32_t last = kMarker;
      for (size_t k = list_.size(); k-- > 0 && list_[k] != kMarker;) {
        if (std::find(gone.begin(), gone.end(), list_[k]) != gone.end()) continue;
        if (pool_[static_cast<size_t>(list_[k])].name == e.name) {
          last = list_[k];
          break;
        }
      }
      if (last != e.formatting) clean = false;
      gone.push_back(e.formatting);
    }
    if (clean) {
      while (stack_.size() > static_cast<size_t>(deepest)) {
        const Entry& e = stack_.back();
        closes_->push_back(spelling_[e.name]);
        const int32_t f = e.formatting;
        pop();
        if (f >= 0 && pool_[static_cast<size_t>(f)].listed) remove_from_list(f);
      }
    }
  }
  while (stack_.size() > index + 1) pop();
}

void OpenElements::close_to(std::size_t index) {
  pop_above(index);
  pop();
}

std::ptrdiff_t OpenElements::nearest(uint32_t name) const {
  for (size_t i = stack_.size(); i-- > 0;) {
    if (is_html(stack_[i], name)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool OpenElements::in_scope(uint32_t name, int scope) const {
  if (html_count_[name] == 0) return false;
  for (size_t i = stack_.size(); i-- > 0;) {
    const Entry& e = stack_[i];
    if (is_html(e, name)) return true;
    if (scope_boundary(e, scope)) return false;
  }
  return false;
}

void OpenElements::generate_implied_end_tags(uint32_t except) {
  while (!stack_.empty() && stack_.back().ns == Ns::Html && (traits(stack_.back().name) & kImplied) &&
         stack_.back().name != except)
    pop();
}

void OpenElements::implicitly_close(uint32_t name) {
  generate_implied_end_tags(name);
  const std::ptrdiff_t i = nearest(name);
  if (i >= 0) close_to(static_cast<size_t>(i));
}

void OpenElements::close_p_in_button_scope() {
  if (in_scope(kP, kButtonScope)) implicitly_close(kP);
}

// li closes an open li, dd and dt an open dd or dt, unless a special element other than address,
// div and p stands above it.
void OpenElements::close_list_item(bool li) {
  for (size_t i = stack_.size(); i-- > 0;) {
    const Entry& e = stack_[i];
    if (e.ns == Ns::Html && (li ? e.name == kLi : (e.name == kDd || e.name == kDt))) return implicitly_close(e.name);
    if (special(e) && !(e.ns == Ns::Html && (e.name == kAddress || e.name == kDiv || e.name == kP))) return;
  }
}

std::ptrdiff_t OpenElements::stack_index_of(int32_t formatting) const {
  for (size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].formatting == formatting) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::ptrdiff_t OpenElements::stack_index_of_serial(uint32_t serial) const {
  for (size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].serial == serial) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void OpenElements::reconstruct() {
  if (list_.empty() || pending_ == 0) return;
  size_t i = list_.size() - 1;
  auto settled = [&](int32_t f) { return f == kMarker || pool_[static_cast<size_t>(f)].open; };
  if (settled(list_[i])) return;
  while (i > 0 && !settled(list_[i - 1])) --i;
  for (; i < list_.size(); ++i) {
    // The parser inserts a copy of the element; to the model it is the same entry, open again.
    const int32_t f = list_[i];
    Formatting& entry = pool_[static_cast<size_t>(f)];
    push(entry.name);
    stack_.back().formatting = f;
    entry.open = true;
    --pending_;
  }
}

// The last entry of the name after the last marker; -1 for none, -2 when a marker was met first.
std::ptrdiff_t OpenElements::last_in_list(uint32_t name) const {
  for (size_t i = list_.size(); i-- > 0;) {
    if (list_[i] == kMarker) return -2;
    if (pool_[static_cast<size_t>(list_[i])].name == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::size_t OpenElements::formatting_after_marker() const {
  size_t n = 0;
  for (size_t i = list_.size(); i-- > 0 && list_[i] != kMarker;) ++n;
  return n;
}

void OpenElements::remove_from_list(int32_t formatting) {
  for (size_t i = list_.size(); i-- > 0;) {
    if (list_[i] != formatting) continue;
    Formatting& f = pool_[static_cast<size_t>(formatting)];
    f.listed = false;
    if (!f.open) --pending_;
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

// Adds the current node to the list; of three equal entries after the last marker (the same name
// and attributes) the earliest goes.
void OpenElements::add_formatting(uint32_t name, uint32_t attributes) {
  size_t equal = 0;
  std::ptrdiff_t earliest = -1;
  for (size_t i = list_.size(); i-- > 0 && list_[i] != kMarker;) {
    const Formatting& f = pool_[static_cast<size_t>(list_[i])];
    if (f.name == name && f.attributes == attributes) {
      ++equal;
      earliest = static_cast<std::ptrdiff_t>(i);
    }
  }
  if (equal >= 3) remove_from_list(list_[static_cast<size_t>(earliest)]);
  pool_.push_back({name, attributes, true, true});
  const auto f = static_cast<int32_t>(pool_.size() - 1);
  stack_.back().formatting = f;
  list_.push_back(f);
}

void OpenElements::clear_list_to_marker() {
  while (!list_.empty()) {
    const int32_t f = list_.back();
    if (f == kMarker) {
      list_.pop_back();
      return;
    }
    remove_from_list(f);
  }
}

// gumbo's adoption agency: a current node of the name that is not in the list closes; else at
// most eight rounds. Without an element of the name in the list after its last
// marker (also one an applet or object end tag left behind) the tag is ignored.
bool OpenElements::adoption_agency(uint32_t name) {
  if (!stack_.empty() && is_html(stack_.back(), name) &&
      (stack_.back().formatting < 0 || !pool_[static_cast<size_t>(stack_.back().formatting)].listed))
    return pop(), true;
  for (int round = 0; round < 8; ++round) {
    const std::ptrdiff_t at = last_in_list(name);
    if (at < 0) return true;
    const int32_t formatting = list_[static_cast<size_t>(at)];
    const std::ptrdiff_t fi = stack_index_of(formatting);
    if (fi < 0) {
      remove_from_list(formatting);
      return true;
    }
    for (size_t i = stack_.size(); i-- > static_cast<size_t>(fi) + 1;) {
      if (scope_boundary(stack_[i], kDefault)) return true;  // not in scope: ignored
    }
    std::ptrdiff_t furthest = -1;
    for (size_t i = static_cast<size_t>(fi) + 1; i < stack_.size(); ++i) {
      if (special(stack_[i])) {
        furthest = static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
    if (furthest >= 0 && round == 0) {
      // Each round takes a furthest block's content one level deeper; where that could pass the
      // bound, the tag goes instead.
      uint32_t deepest = 0;
      for (size_t i = static_cast<size_t>(fi); i < stack_.size(); ++i) deepest = std::max(deepest, stack_[i].deepest);
      if (deepest + 8 > max_depth_ + 1) return false;
    }
    if (furthest < 0) {
      close_to(static_cast<size_t>(fi));
      remove_from_list(formatting);
      return true;
    }
    const uint32_t furthest_serial = stack_[static_cast<size_t>(furthest)].serial;
    size_t bookmark = static_cast<size_t>(at);
    uint32_t node_serial = furthest_serial, last_serial = furthest_serial;
    std::ptrdiff_t saved = furthest;
    for (int j = 0;; ++j) {
      std::ptrdiff_t node_index = stack_index_of_serial(node_serial);
      if (node_index < 0) node_index = saved;
      saved = --node_index;
      Entry& node = stack_[static_cast<size_t>(node_index)];
      node_serial = node.serial;
      if (node.formatting == formatting) break;
      // Past the third node a formatting element leaves the list, and so the stack.
      if (j > 2 && node.formatting >= 0 && pool_[static_cast<size_t>(node.formatting)].listed) {
        remove_from_list(node.formatting);
      }
      const bool listed = node.formatting >= 0 && pool_[static_cast<size_t>(node.formatting)].listed;
      if (!listed) {
        remove_at(static_cast<size_t>(node_index));  // off the stack; it stays in the tree
        continue;
      }
      // The node is replaced, in the list and on the stack, by a copy.
      const int32_t old = node.formatting;
      pool_.push_back(pool_[static_cast<size_t>(old)]);
      const auto copy = static_cast<int32_t>(pool_.size() - 1);
      pool_[static_cast<size_t>(old)].listed = false;
      pool_[static_cast<size_t>(old)].open = false;
      size_t li = 0;
      while (list_[li] != old) ++li;
      list_[li] = copy;
      node.formatting = copy;
      node.serial = next_serial_++;
      node_serial = node.serial;
      if (last_serial == furthest_serial) bookmark = li + 1;
      last_serial = node_serial;
    }
    // The formatting element leaves the stack; a copy of it goes in just above the furthest block.
    const std::ptrdiff_t old_index = stack_index_of(formatting);
    pool_.push_back(pool_[static_cast<size_t>(formatting)]);
    const auto copy = static_cast<int32_t>(pool_.size() - 1);
    size_t fl = 0;
    while (list_[fl] != formatting) ++fl;
    if (fl < bookmark) --bookmark;
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(fl));
    bookmark = std::min(bookmark, list_.size());  // entries that left the list may have moved it
    pool_[static_cast<size_t>(formatting)].listed = false;
    pool_[static_cast<size_t>(formatting)].open = false;
    list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(bookmark), copy);
    Entry moved = stack_[static_cast<size_t>(old_index)];
    stack_.erase(stack_.begin() + old_index);  // counts unchanged: the copy goes back in
    moved.formatting = copy;
    moved.serial = next_serial_++;
    pool_[static_cast<size_t>(copy)].open = true;
    pool_[static_cast<size_t>(copy)].listed = true;
    const std::ptrdiff_t fb = stack_index_of_serial(furthest_serial);
    // The copy takes the furthest block's children: everything above it goes one level deeper.
    Entry& block = stack_[static_cast<size_t>(fb)];
    moved.level = block.level + 1;
    moved.deepest = ++block.deepest;
    for (size_t i = static_cast<size_t>(fb) + 1; i < stack_.size(); ++i) {
      ++stack_[i].level;
      ++stack_[i].deepest;
    }
    stack_.insert(stack_.begin() + fb + 1, moved);
  }
  return true;
}

void OpenElements::any_other_end_tag(uint32_t name) {
  const bool unknown = traits(name) & kUnknown;
  if (unknown ? unknown_count_ == 0 : html_count_[name] == 0) return;
  for (size_t i = stack_.size(); i-- > 0;) {
    const Entry& e = stack_[i];
    if (e.ns == Ns::Html && (e.name == name || (unknown && (traits(e.name) & kUnknown)))) {
      generate_implied_end_tags(e.name);
      return close_to(i);
    }
    if (special(e)) return;
  }
}

// Pops to the nearest of the names (html stands below all).
void OpenElements::clear_to(std::initializer_list<uint32_t> context) {
  for (size_t i = stack_.size(); i-- > 0;) {
    const Entry& e = stack_[i];
    if (e.ns == Ns::Html && std::find(context.begin(), context.end(), e.name) != context.end()) return pop_above(i);
  }
  if (!stack_.empty()) {
    pop_above(0);
    pop();
  }
}

void OpenElements::reset_mode() {
  for (size_t i = stack_.size(); i-- > 0;) {
    const Entry& e = stack_[i];
    if (e.ns != Ns::Html) continue;
    switch (e.name) {
      case kTd: case kTh: mode_ = Mode::Cell; return;
      case kTr: mode_ = Mode::Row; return;
      case kTbody: case kThead: case kTfoot: mode_ = Mode::TableBody; return;
      case kCaption: mode_ = Mode::Caption; return;
      case kColgroup: mode_ = Mode::ColumnGroup; return;
      case kTable: mode_ = Mode::Table; return;
      default: break;
    }
  }
  mode_ = Mode::Body;
}

void OpenElements::close_cell() {
  generate_implied_end_tags(static_cast<uint32_t>(-1));
  for (size_t i = stack_.size(); i-- > 0;) {
    if (is_html(stack_[i], kTd) || is_html(stack_[i], kTh)) {
      close_to(i);
      break;
    }
  }
  clear_list_to_marker();
  mode_ = Mode::Row;
}

// How many elements the tag may open at most, the formatting elements it reopens aside.
std::size_t OpenElements::needed(uint32_t name, bool self_closing) const {
  if (!html_rules_for_start(name)) return self_closing ? 0 : 1;
  if (name == kSvg || name == kMath) return self_closing ? 0 : 1;
  switch (start_of(spelling_[name])) {
    case Start::kVoid: case Start::kEmpty: case Start::kHr: case Start::kIgnored: break;
    default: return 1;
  }
  if (mode_ == Mode::Body) return 0;
  if (name == kTd || name == kTh) return 3;  // section, row and cell
  if (name == kTr) return 2;
  return (name == kCaption || name == kColgroup || name == kCol || name == kTbody || name == kThead || name == kTfoot) ? 1 : 0;
}

OpenElements::Verdict OpenElements::start(const StartTag& tag, std::vector<std::string>& closes) {
  const uint32_t name = intern(tag.name);
  const std::size_t opens = needed(name, tag.self_closing);
  // Every listed formatting element not open may be reopened on top of what is open.
  if (opens > 0 && depth() + pending_ + opens > max_depth_) return Verdict::Drop;
  const Start kind = start_of(tag.name);
  if ((kind == Start::kFormatting || kind == Start::kAnchor || kind == Start::kNobr) && html_rules_for_start(name) &&
      (formatting_after_marker() >= max_formatting_ || formatting_open_ >= max_formatting_))
    return Verdict::Drop;
  closes_ = &closes;
  bool kept;
  if (!html_rules_for_start(name)) {
    if (!tag.self_closing) push(name, stack_.back().ns, false);
    kept = true;
  } else {
    kept = start_in_mode(name, tag);
  }
  closes_ = nullptr;
  if (kept) reach_below_top();
  return kept ? Verdict::Keep : Verdict::Drop;
}

bool OpenElements::start_in_mode(uint32_t name, const StartTag& tag) {
  const bool table_part = name == kCaption || name == kCol || name == kColgroup || name == kTbody || name == kTd ||
                          name == kTfoot || name == kTh || name == kThead || name == kTr;
  switch (mode_) {
    case Mode::Body: return start_in_body(name, tag);
    case Mode::Cell:
      if (!table_part) return start_in_body(name, tag);
      if (!in_scope(kTd, kTableScope) && !in_scope(kTh, kTableScope)) return false;
      close_cell();
      return start_in_mode(name, tag);
    case Mode::Caption:
      if (!table_part) return start_in_body(name, tag);
      if (!in_scope(kCaption, kTableScope)) return false;
      generate_implied_end_tags(static_cast<uint32_t>(-1));
      close_to(static_cast<size_t>(nearest(kCaption)));
      clear_list_to_marker();
      mode_ = Mode::Table;
      return start_in_mode(name, tag);
    case Mode::ColumnGroup:
      if (name == kCol) return true;
      if (stack_.empty() || !is_html(stack_.back(), kColgroup)) return false;
      pop();
      mode_ = Mode::Table;
      return start_in_mode(name, tag);
    case Mode::Row:
      if (name == kTd || name == kTh) {
        clear_to({kTr, kHtml});
        push(name);
        list_.push_back(kMarker);
        mode_ = Mode::Cell;
        return true;
      }
      if (table_part) {
        if (!in_scope(kTr, kTableScope)) return false;
        clear_to({kTr, kHtml});
        pop();
        mode_ = Mode::TableBody;
        return start_in_mode(name, tag);
      }
      break;
    case Mode::TableBody:
      if (name == kTr || name == kTd || name == kTh) {
        clear_to({kTbody, kThead, kTfoot, kHtml});
        push(kTr);
        mode_ = Mode::Row;
        return name == kTr || start_in_mode(name, tag);
      }
      if (table_part) {
        if (!in_scope(kTbody, kTableScope) && !in_scope(kThead, kTableScope) && !in_scope(kTfoot, kTableScope)) return false;
        clear_to({kTbody, kThead, kTfoot, kHtml});
        pop();
        mode_ = Mode::Table;
        return start_in_mode(name, tag);
      }
      break;
    case Mode::Table: break;
  }
  // In a table, where its parts stand; anything else is put before the table, by the body rules.
  if (name == kCaption) {
    clear_to({kTable, kHtml});
    list_.push_back(kMarker);
    push(name);
    mode_ = Mode::Caption;
    return true;
  }
  if (name == kColgroup || name == kCol) {
    clear_to({kTable, kHtml});
    push(kColgroup);
    mode_ = Mode::ColumnGroup;
    return name == kColgroup || start_in_mode(name, tag);
  }
  if (name == kTbody || name == kThead || name == kTfoot || name == kTd || name == kTh || name == kTr) {
    clear_to({kTable, kHtml});
    const bool section = name == kTbody || name == kThead || name == kTfoot;
    push(section ? name : kTbody);
    mode_ = Mode::TableBody;
    return section || start_in_mode(name, tag);
  }
  if (name == kTable) {
    if (!in_scope(kTable, kTableScope)) return false;
    close_to(static_cast<size_t>(nearest(kTable)));
    reset_mode();
    return start_in_mode(name, tag);
  }
  if (name == kForm) {
    if (form_pointer_) return false;
    push(kForm);
    form_pointer_ = true;
    form_serial_ = stack_.back().serial;
    pop();
    return true;
  }
  return start_in_body(name, tag);
}

bool OpenElements::start_in_body(uint32_t name, const StartTag& tag) {
  switch (start_of(tag.name)) {
    case Start::kIgnored: return false;
    case Start::kHeading:
      close_p_in_button_scope();
      if (!stack_.empty() && stack_.back().ns == Ns::Html && (traits(stack_.back().name) & kHeadingName)) pop();
      push(name);
      return true;
    case Start::kForm:
      if (form_pointer_) return false;
      close_p_in_button_scope();
      push(name);
      form_pointer_ = true;
      form_serial_ = stack_.back().serial;
      return true;
    case Start::kListItem:
    case Start::kDefinition:
      close_list_item(name == kLi);
      [[fallthrough]];
    case Start::kBlock:
      close_p_in_button_scope();
      push(name);
      return true;
    case Start::kButton:
      if (in_scope(kButton, kDefault)) implicitly_close(kButton);
      reconstruct();
      push(name);
      return true;
    case Start::kAnchor:
      if (last_in_list(kA) >= 0) {
        if (!adoption_agency(kA)) return false;
        if (const std::ptrdiff_t at = last_in_list(kA); at >= 0) {
          const int32_t f = list_[static_cast<size_t>(at)];
          if (const std::ptrdiff_t i = stack_index_of(f); i >= 0) {
            remove_at(static_cast<size_t>(i));  // what is above it stays open
          }
          remove_from_list(f);
        }
      }
      [[fallthrough]];
    case Start::kFormatting: {
      reconstruct();
      push(name);
      auto [it, added] = attribute_ids_.try_emplace(tag.attributes, static_cast<uint32_t>(attribute_ids_.size()));
      add_formatting(name, it->second);
      return true;
    }
    case Start::kNobr: {
      reconstruct();
      if (in_scope(kNobr, kDefault)) {
        if (!adoption_agency(kNobr)) return false;
        reconstruct();
      }
      push(name);
      auto [it, added] = attribute_ids_.try_emplace(tag.attributes, static_cast<uint32_t>(attribute_ids_.size()));
      add_formatting(name, it->second);
      return true;
    }
    case Start::kObject:
      reconstruct();
      push(name);
      list_.push_back(kMarker);
      return true;
    case Start::kTable:
      close_p_in_button_scope();
      push(name);
      mode_ = Mode::Table;
      return true;
    case Start::kVoid: reconstruct(); return true;
    case Start::kEmpty: return true;
    case Start::kHr: close_p_in_button_scope(); return true;
    case Start::kOption:
      if (!stack_.empty() && is_html(stack_.back(), kOption)) pop();
      reconstruct();
      push(name);
      return true;
    case Start::kRuby:
      if (in_scope(kRuby, kDefault)) generate_implied_end_tags(static_cast<uint32_t>(-1));
      push(name);
      return true;
    case Start::kForeign:
      reconstruct();
      if (!tag.self_closing) push(name, name == kSvg ? Ns::Svg : Ns::Math, false);
      return true;
    case Start::kOther:
      reconstruct();
      push(name, Ns::Html, false);
      return true;
  }
  return true;
}

OpenElements::Verdict OpenElements::end(std::string_view tag_name, std::vector<std::string>& closes) {
  const uint32_t name = intern(tag_name);
  closes_ = &closes;
  bool kept = true;
  bool done = false;
  if (!stack_.empty() && stack_.back().ns != Ns::Html) {
    // The nearest foreign element of the name closes; at the first HTML element the HTML rules go on.
    for (size_t i = stack_.size(); i-- > 0 && stack_[i].ns != Ns::Html;) {
      if (stack_[i].name == name) {
        close_to(i);
        done = true;
        break;
      }
    }
  }
  if (!done) {
    if (end_of(tag_name) == End::kP && !in_scope(kP, kButtonScope) && depth() + pending_ + 1 > max_depth_) {
      kept = false;  // the empty p it makes would pass the bound
    } else {
      kept = end_in_mode(name);
    }
  }
  closes_ = nullptr;
  return kept ? Verdict::Keep : Verdict::Drop;
}

bool OpenElements::end_in_mode(uint32_t name) {
  const bool table_part = name == kCaption || name == kCol || name == kColgroup || name == kTbody || name == kTd ||
                          name == kTfoot || name == kTh || name == kThead || name == kTr;
  const bool section = name == kTbody || name == kThead || name == kTfoot;
  switch (mode_) {
    case Mode::Body: return end_in_body(name);
    case Mode::Cell:
      if (name == kTd || name == kTh) {
        if (!in_scope(name, kTableScope)) return false;
        close_cell();
        return true;
      }
      if (name == kCaption || name == kCol || name == kColgroup) return false;
      if (name == kTable || section || name == kTr) {
        if (!in_scope(name, kTableScope)) return false;
        close_cell();
        return end_in_mode(name);
      }
      return end_in_body(name);
    case Mode::Caption:
      if (name == kCaption || name == kTable) {
        if (!in_scope(kCaption, kTableScope)) return false;
        generate_implied_end_tags(static_cast<uint32_t>(-1));
        close_to(static_cast<size_t>(nearest(kCaption)));
        clear_list_to_marker();
        mode_ = Mode::Table;
        return name == kCaption || end_in_mode(name);
      }
      if (table_part) return false;
      return end_in_body(name);
    case Mode::ColumnGroup:
      if (name == kCol) return false;
      if (stack_.empty() || !is_html(stack_.back(), kColgroup)) return false;
      pop();
      mode_ = Mode::Table;
      return name == kColgroup || end_in_mode(name);
    case Mode::Row:
      if (name == kTr || name == kTable || section) {
        if (!in_scope(section ? name : kTr, kTableScope)) return false;
        clear_to({kTr, kHtml});
        pop();
        mode_ = Mode::TableBody;
        return name == kTr || end_in_mode(name);
      }
      if (table_part) return false;
      break;
    case Mode::TableBody:
      if (section) {
        if (!in_scope(name, kTableScope)) return false;
        clear_to({kTbody, kThead, kTfoot, kHtml});
        pop();
        mode_ = Mode::Table;
        return true;
      }
      if (name == kTable) {
        if (!in_scope(kTbody, kTableScope) && !in_scope(kThead, kTableScope) && !in_scope(kTfoot, kTableScope)) return false;
        clear_to({kTbody, kThead, kTfoot, kHtml});
        pop();
        mode_ = Mode::Table;
        return end_in_mode(name);
      }
      if (table_part) return false;
      break;
    case Mode::Table: break;
  }
  if (name == kTable) {
    if (!in_scope(kTable, kTableScope)) return false;
    close_to(static_cast<size_t>(nearest(kTable)));
    reset_mode();
    return true;
  }
  if (table_part) return false;
  return end_in_body(name);
}

bool OpenElements::end_in_body(uint32_t name) {
  switch (end_of(spelling_[name])) {
    case End::kIgnored: return false;
    case End::kBlock:
      if (!in_scope(name, kDefault)) return false;
      implicitly_close(name);
      return true;
    case End::kForm: {
      const bool pointed = form_pointer_;
      form_pointer_ = false;
      if (!pointed) return true;  // kept: it clears the pointer
      const std::ptrdiff_t i = stack_index_of_serial(form_serial_);
      if (i < 0) return true;
      for (size_t j = stack_.size(); j-- > static_cast<size_t>(i) + 1;) {
        if (scope_boundary(stack_[j], kDefault)) return true;
      }
      generate_implied_end_tags(static_cast<uint32_t>(-1));
      const std::ptrdiff_t at = stack_index_of_serial(form_serial_);
      if (at >= 0) remove_at(static_cast<size_t>(at));
      return true;
    }
    case End::kP:
      if (!in_scope(kP, kButtonScope)) {
        reconstruct();
        return true;  // an empty p, closed at once
      }
      implicitly_close(kP);
      return true;
    case End::kLi:
      if (!in_scope(kLi, kListScope)) return false;
      implicitly_close(kLi);
      return true;
    case End::kDefinition:
      if (!in_scope(name, kDefault)) return false;
      implicitly_close(name);
      return true;
    case End::kHeading: {
      bool any = false;
      for (std::string_view h : {"h1", "h2", "h3", "h4", "h5", "h6"}) any = any || in_scope(intern(h), kDefault);
      if (!any) return false;
      generate_implied_end_tags(static_cast<uint32_t>(-1));
      for (size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].ns == Ns::Html && (traits(stack_[i].name) & kHeadingName)) {
          close_to(i);
          break;
        }
      }
      return true;
    }
    case End::kFormatting: return adoption_agency(name);
    case End::kObject:
      if (!in_scope(name, kTableScope)) return false;
      implicitly_close(name);
      clear_list_to_marker();
      return true;
    case End::kBr: reconstruct(); return true;
    case End::kOther: break;
  }
  const bool unknown = traits(name) & kUnknown;
  if (unknown ? unknown_count_ == 0 : html_count_[name] == 0) return false;  // nothing it could close
  any_other_end_tag(name);
  return true;
}

void OpenElements::text(bool non_space) {
  if (!stack_.empty()) {
    const Entry& top = stack_.back();
    const bool html = top.ns == Ns::Html ||
                      (top.ns == Ns::Math && (top.name == kMi || top.name == kMo || top.name == kMn || top.name == kMs ||
                                              top.name == kMtext || (top.name == kAnnotationXml && top.html_content))) ||
                      (top.ns == Ns::Svg && (top.name == kForeignObject || top.name == kDesc || top.name == kTitle));
    if (!html) return reach_below_top();
  }
  switch (mode_) {
    case Mode::Body: case Mode::Cell: case Mode::Caption: reconstruct(); break;
    case Mode::ColumnGroup:
      if (non_space && !stack_.empty() && is_html(stack_.back(), kColgroup)) {
        pop();
        mode_ = Mode::Table;
        reconstruct();
      }
      break;
    default:
      if (non_space) reconstruct();
      break;
  }
  reach_below_top();
}

}  // namespace astel::html
