#include "core/html/sanitize.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>
#include <utf8.h>

#include "core/html/allow_list.h"
#include "core/html/prefilter.h"
#include "util/ascii.h"
#include "util/html_tags.h"
#include "util/utf8.h"

namespace astel::html {
namespace {

// The output is written so that the HTML parser builds from it exactly the tree it says: a start
// tag the parser would not nest where it stands (a link in a link, a block in a p, a row outside
// a table, ...) is left out with its content kept, table content the parser would move out of
// the table is written before it, and the implied table sections are written out. The traits
// below are how the parser (gumbo, like browsers) treats each allowed start tag.
enum Trait : unsigned {
  kVoid = 1u << 0,
  kSpecial = 1u << 1,        // ends the parser's search for an open li, dd or dt
  kClosesP = 1u << 2,        // closes a p open in button scope
  kHeading = 1u << 3,        // closes a heading that is the current element
  kScopeBoundary = 1u << 4,  // ends every scope: caption, table, td, th
  kMarker = 1u << 5,         // a link inside does not see a link outside: caption, td, th
  kTablePart = 1u << 6,      // ignored outside a table
  kRubyText = 1u << 7,       // rp, rt, rtc: close what implied end tags close, when a ruby is in scope
  kImpliedEnd = 1u << 8,     // closed by implied end tags: dd, dt, li, p, rp, rt, rtc
};

struct ElementTraits {
  std::string_view name;
  unsigned traits;
};

constexpr unsigned kBlock = kSpecial | kClosesP;
constexpr unsigned kCell = kSpecial | kScopeBoundary | kMarker | kTablePart;

// Sorted by name; elements without traits are left out.
constexpr ElementTraits kTraits[] = {
    {"area", kVoid | kSpecial},
    {"article", kBlock},
    {"aside", kBlock},
    {"blockquote", kBlock},
    {"br", kVoid | kSpecial},
    {"caption", kCell},
    {"center", kBlock},
    {"col", kVoid | kSpecial | kTablePart},
    {"colgroup", kSpecial | kTablePart},
    {"dd", kBlock | kImpliedEnd},
    {"details", kBlock},
    {"div", kClosesP},  // special, but the search for li, dd and dt goes on through it
    {"dl", kBlock},
    {"dt", kBlock | kImpliedEnd},
    {"figcaption", kBlock},
    {"figure", kBlock},
    {"footer", kBlock},
    {"h1", kBlock | kHeading},
    {"h2", kBlock | kHeading},
    {"h3", kBlock | kHeading},
    {"h4", kBlock | kHeading},
    {"h5", kBlock | kHeading},
    {"h6", kBlock | kHeading},
    {"header", kBlock},
    {"hgroup", kBlock},
    {"hr", kVoid | kBlock},
    {"img", kVoid | kSpecial},
    {"li", kBlock | kImpliedEnd},
    {"nav", kBlock},
    {"ol", kBlock},
    {"p", kClosesP | kImpliedEnd},  // like div
    {"pre", kBlock},
    {"rp", kRubyText | kImpliedEnd},
    {"rt", kRubyText | kImpliedEnd},
    {"rtc", kRubyText | kImpliedEnd},
    {"summary", kBlock},
    {"table", kBlock | kScopeBoundary},
    {"tbody", kSpecial | kTablePart},
    {"td", kCell},
    {"th", kCell},
    {"thead", kSpecial | kTablePart},
    {"tr", kSpecial | kTablePart},
    {"ul", kBlock},
    {"wbr", kVoid | kSpecial},
};

unsigned traits_of(std::string_view name) {
  const auto* end = std::end(kTraits);
  const auto* it = std::lower_bound(std::begin(kTraits), end, name,
                                    [](const ElementTraits& t, std::string_view n) { return t.name < n; });
  return it != end && it->name == name ? it->traits : 0;
}

// Characters the parser reads as U+FFFD when they stand raw in the text: the controls other than
// tab and line feed, and the noncharacters. A numeric reference keeps them as they are.
bool needs_reference(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) ||
         (c & 0xFFFE) == 0xFFFE;
}

// References to these C1 controls stand for the Windows-1252 characters, so they cannot be written
// as references; all but these five.
bool is_remapped_c1(char32_t c) { return windows_1252_of_c1(c) != c && windows_1252_of_c1(c) != 0xFFFD; }

void append_reference(std::string& out, char32_t c) {
  if (is_remapped_c1(c)) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out += "&#";
  out += std::to_string(static_cast<uint32_t>(c));
  out += ';';
}

// Escapes text content, or with in_attribute also '"' for a double-quoted attribute value. What is
// written reads back as the same characters, and is valid UTF-8: a byte that starts no valid
// sequence is written as U+FFFD.
void append_escaped(std::string& out, std::string_view text, bool in_attribute) {
  const char* const end = text.data() + text.size();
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
        } else if (const auto byte = static_cast<unsigned char>(c); byte < 0x80) {
          if (needs_reference(byte)) append_reference(out, byte);
          else out += c;
        } else {
          const char* it = text.data() + i;
          const char* const from = it;
          char32_t cp;
          try {
            cp = utf8::next(it, end);
          } catch (const utf8::exception&) {
            out += "\xEF\xBF\xBD";
            break;
          }
          i += static_cast<size_t>(it - from) - 1;
          if (cp == 0xA0) out += "&nbsp;";
          else if (needs_reference(cp)) append_reference(out, cp);
          else out.append(from, it);
        }
    }
  }
}

// Text a table may hold where it stands; any other text the parser moves out before the table.
bool is_table_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '\0') return false;
  }
  return true;
}

std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ascii_lower(std::string_view(piece.data ? piece.data : "", piece.data ? piece.length : 0));
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// Elements left out with all their content: what a browser never shows.
bool content_dropped(const GumboElement& element, std::string_view name) {
  return hides_content(name, element.tag_namespace == GUMBO_NAMESPACE_SVG);
}

// Where a kept child stands in the part of a table it was found in.
enum class Region { Table, Section, Row, Columns };
enum class Place { Space, Moved, Caption, Columns, Col, Section, Row, Cell };

Place place_in(Region region, const GumboNode* node, const ElementRule* rule) {
  if (!rule) return is_table_space(node->v.text.text) ? Place::Space : Place::Moved;
  const std::string_view n = rule->name;
  const bool cell = n == "td" || n == "th";
  switch (region) {
    case Region::Table:
      if (n == "caption") return Place::Caption;
      if (n == "colgroup") return Place::Columns;
      if (n == "col") return Place::Col;
      if (n == "tbody" || n == "thead") return Place::Section;
      if (n == "tr") return Place::Row;
      if (cell) return Place::Cell;
      return Place::Moved;
    case Region::Section:
      if (n == "tr") return Place::Row;
      if (cell) return Place::Cell;
      return Place::Moved;
    case Region::Row:
      return cell ? Place::Cell : Place::Moved;
    case Region::Columns:
      return n == "col" ? Place::Col : Place::Moved;
  }
  return Place::Moved;
}

// Walks the tree with a stack of its own, so that a tree of any depth is written in bounded
// stack space.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void write(const GumboNode* root) {
    walk_.push_back({root, Job::Children});
    while (!walk_.empty()) {
      Frame& frame = walk_.back();
      const GumboVector& children = frame.node->v.element.children;
      if (frame.next == children.length) {
        const Frame done = frame;
        walk_.pop_back();
        finish(done);
        continue;
      }
      const auto* node = static_cast<const GumboNode*>(children.data[frame.next++]);
      const Frame at = frame;
      if (is_text(node)) {
        kept(at, node, nullptr);
      } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
        // The children of an element that is not allowed take its place; what a browser never
        // shows goes with its content, and so do comments.
        const std::string name = element_name(node->v.element);
        if (content_dropped(node->v.element, name)) continue;
        const ElementRule* rule = node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML ? allowed_element(name) : nullptr;
        if (rule) {
          kept(at, node, rule);
        } else {
          Frame inner = at;
          inner.node = node;
          inner.next = 0;
          inner.end = End::None;
          walk_.push_back(inner);
        }
      }
    }
  }

 private:
  // An element the parser holds open while its content is read, and what that means for the
  // next start tag.
  struct Open {
    std::string_view name;
    unsigned traits;
    bool in_link;        // an a is open, with no caption or cell inside it
    bool p_in_scope;     // a p is open in button scope
    bool ruby_in_scope;
    bool li_open;        // a li start would close an open li
    bool dd_open;        // a dd or dt start would close an open dd or dt
  };

  // What is done with the kept children of a node: written where they stand, the part of a
  // table's content the parser moves out before it, or the table parts themselves.
  enum class Job { Children, MoveOut, Parts };
  // What is done once a node's children are through.
  enum class End { None, Close, Table, CloseParts };
  struct Frame {
    const GumboNode* node;
    Job job;
    Region region = Region::Table;
    End end = End::None;
    size_t base = 0;  // Parts: the depth of the table part, and where its rows stand
    size_t body = 0;
    const ElementRule* rule = nullptr;  // End::Table: the table's
    unsigned next = 0;
  };

  std::string& out_;
  std::vector<Open> open_;
  std::vector<Frame> walk_;
  size_t pre_end_ = std::string::npos;  // where the last <pre> start tag ended

  void descend(const GumboNode* node, Job job, End end, Region region = Region::Table) {
    const size_t base = open_.size();
    walk_.push_back({node, job, region, end, base, job == Job::Parts && region == Region::Table ? base + 1 : base});
  }

  void finish(const Frame& frame) {
    switch (frame.end) {
      case End::None: break;
      case End::Close: close(); break;
      case End::Table:
        open(*frame.rule, &frame.node->v.element);
        descend(frame.node, Job::Parts, End::CloseParts, Region::Table);
        break;
      case End::CloseParts:
        close_to(frame.base);
        close();
        break;
    }
  }

  void kept(const Frame& at, const GumboNode* node, const ElementRule* rule) {
    switch (at.job) {
      case Job::Children: return child(node, rule);
      case Job::MoveOut: return move_out(at.region, node, rule);
      case Job::Parts: return part(at, node, rule);
    }
  }

  void child(const GumboNode* node, const ElementRule* rule) {
    if (!rule) return text(node->v.text.text);
    const unsigned traits = traits_of(rule->name);
    if (rule->name == "table") return table(node, *rule);
    if (fits(rule->name, traits)) {
      element(node, *rule, traits);
    } else if (!(traits & kVoid)) {
      descend(node, Job::Children, End::None);
    }
  }

  // Whether the parser nests this start tag where the writer stands.
  bool fits(std::string_view name, unsigned traits) const {
    if (traits & kTablePart) return false;  // handled inside tables only
    if (!(traits & kVoid) && open_.size() >= kMaxNestingDepth) return false;
    if (open_.empty()) return true;
    const Open& top = open_.back();
    if (name == "a" && top.in_link) return false;
    if ((traits & kClosesP) && top.p_in_scope) return false;
    if ((traits & kHeading) && (top.traits & kHeading)) return false;
    if (name == "li" && top.li_open) return false;
    if ((name == "dd" || name == "dt") && top.dd_open) return false;
    if ((traits & kRubyText) && top.ruby_in_scope && (top.traits & kImpliedEnd) &&
        !(name != "rtc" && top.name == "rtc"))
      return false;
    return true;
  }

  void push(std::string_view name, unsigned traits) {
    const Open none{};
    const Open& up = open_.empty() ? none : open_.back();
    const bool bounded = traits & kScopeBoundary;
    open_.push_back({name, traits,
                     name == "a" || (!(traits & kMarker) && up.in_link),
                     name == "p" || (!bounded && up.p_in_scope),
                     name == "ruby" || (!bounded && up.ruby_in_scope),
                     name == "li" || (!(traits & kSpecial) && up.li_open),
                     name == "dd" || name == "dt" || (!(traits & kSpecial) && up.dd_open)});
  }

  void start_tag(const ElementRule& rule, const GumboElement* element) {
    out_ += '<';
    out_ += rule.name;
    const unsigned count = element ? element->attributes.length : 0;
    for (unsigned i = 0; i < count; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element->attributes.data[i]);
      if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      const std::string_view name = attribute->name;
      if (!attribute_allowed(rule, name)) continue;
      std::string_view value = attribute->value;
      std::optional<std::string> url;
      if (is_url_attribute(name)) {
        url = allowed_url(name, value);
        if (!url) continue;
        value = *url;
      }
      out_ += ' ';
      out_ += name;
      out_ += "=\"";
      append_escaped(out_, value, true);
      out_ += '"';
    }
    if (rule.name == "a") {
      out_ += " rel=\"";
      out_ += kLinkRel;
      out_ += '"';
    }
    out_ += '>';
  }

  void open(const ElementRule& rule, const GumboElement* element) {
    start_tag(rule, element);
    push(rule.name, traits_of(rule.name));
  }

  void close() {
    out_ += "</";
    out_ += open_.back().name;
    out_ += '>';
    open_.pop_back();
  }

  void close_to(size_t depth) {
    while (open_.size() > depth) close();
  }

  void element(const GumboNode* node, const ElementRule& rule, unsigned traits) {
    start_tag(rule, &node->v.element);
    if (traits & kVoid) return;
    push(rule.name, traits);
    // The parser drops a line feed right after <pre>; text() writes one back when it starts so.
    if (rule.name == "pre") pre_end_ = out_.size();
    descend(node, Job::Children, End::Close);
  }

  void text(std::string_view text) {
    const size_t at = out_.size();
    append_escaped(out_, text, false);
    if (at == pre_end_ && out_.size() > at && out_[at] == '\n') out_.insert(at, 1, '\n');
  }

  // A table keeps the parts the parser keeps in it; the rest of its content is written before it,
  // where the parser would move it, and then the table with its parts.
  void table(const GumboNode* node, const ElementRule& rule) {
    // Room for table, section, row and cell.
    const bool room = open_.size() + 4 <= kMaxNestingDepth;
    if (!room || (!open_.empty() && open_.back().p_in_scope)) return descend(node, Job::Children, End::None);
    descend(node, Job::MoveOut, End::Table, Region::Table);
    walk_.back().rule = &rule;
  }

  void move_out(Region region, const GumboNode* node, const ElementRule* rule) {
    switch (place_in(region, node, rule)) {
      case Place::Moved: child(node, rule); break;
      case Place::Columns: descend(node, Job::MoveOut, End::None, Region::Columns); break;
      case Place::Section: descend(node, Job::MoveOut, End::None, Region::Section); break;
      case Place::Row: descend(node, Job::MoveOut, End::None, Region::Row); break;
      default: break;  // a caption's and a cell's content stay in them
    }
  }

  // Writes a table part of the node whose parts the frame walks, in the sections the parser
  // would put it in: rows outside a section get a tbody, cells outside a row a tr, columns
  // outside a group a colgroup.
  void part(const Frame& at, const GumboNode* node, const ElementRule* rule) {
    static const ElementRule kBody{"tbody", {}}, kRow{"tr", {}}, kGroup{"colgroup", {}};
    auto ensure = [&](const ElementRule& wrapper, size_t depth) {
      if (open_.size() > depth && open_[depth].name == wrapper.name) return;
      close_to(depth);
      open(wrapper, nullptr);
    };
    const Region region = at.region;
    switch (place_in(region, node, rule)) {
      case Place::Moved: break;
      case Place::Space: append_escaped(out_, node->v.text.text, false); break;
      case Place::Col:
        if (region == Region::Table) ensure(kGroup, at.base);
        start_tag(*rule, &node->v.element);
        break;
      case Place::Row:
        if (region == Region::Table) ensure(kBody, at.base);
        close_to(at.body);
        open(*rule, &node->v.element);
        descend(node, Job::Parts, End::CloseParts, Region::Row);
        break;
      case Place::Cell:
        if (region == Region::Table) ensure(kBody, at.base);
        if (region != Region::Row) ensure(kRow, at.body);
        open(*rule, &node->v.element);
        descend(node, Job::Children, End::Close);
        break;
      case Place::Caption:
        close_to(at.base);
        open(*rule, &node->v.element);
        descend(node, Job::Children, End::Close);
        break;
      case Place::Columns:
      case Place::Section:
        close_to(at.base);
        open(*rule, &node->v.element);
        descend(node, Job::Parts, End::CloseParts, rule->name == "colgroup" ? Region::Columns : Region::Section);
        break;
    }
  }
};

// Every block the parser allocates, linked, so that the tree is freed without the parser's own
// recursive walk of it, whatever its depth.
class ParserMemory {
 public:
  ParserMemory() = default;
  ParserMemory(const ParserMemory&) = delete;
  ParserMemory& operator=(const ParserMemory&) = delete;
  ~ParserMemory() {
    while (head_.next != &head_) release(head_.next + 1);
  }

  void use_in(GumboOptions& options) {
    options.allocator = &allocate;
    options.deallocator = &deallocate;
    options.userdata = this;
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block head_{&head_, &head_};

  static void* allocate(void* self, size_t size) {
    auto* memory = static_cast<ParserMemory*>(self);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!block) std::abort();  // as the parser's own allocator would fail
    block->prev = &memory->head_;
    block->next = memory->head_.next;
    block->next->prev = block;
    memory->head_.next = block;
    return block + 1;
  }

  static void deallocate(void*, void* pointer) {
    if (pointer) release(pointer);
  }

  static void release(void* pointer) {
    Block* block = static_cast<Block*>(pointer) - 1;
    block->prev->next = block->next;
    block->next->prev = block->prev;
    std::free(block);
  }
};

}  // namespace

std::string sanitize_html(std::string_view html) {
  const std::string input = prefilter_html(to_valid_utf8(html));
  ParserMemory memory;
  GumboOptions options = kGumboDefaultOptions;
  memory.use_in(options);
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, input.data(), input.size());
  std::string out;
  if (output) {
    out.reserve(input.size());
    if (output->root && output->root->type == GUMBO_NODE_ELEMENT) Writer(out).write(output->root);
  }
  return out;
}

}  // namespace astel::html
