// A model of the HTML parser's stack of open elements and list of active formatting elements, as
// gumbo builds them when it parses a fragment in a div: the tree-construction rules of the "in
// body" mode and of the table modes, foreign content, the adoption agency and the reconstruction
// of formatting elements. The prefilter feeds it the tags and text it passes on, so it knows how
// deep every start tag would nest; where it cannot follow the parser, it keeps more open, never
// less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace astel::html {

class OpenElements {
 public:
  struct StartTag {
    std::string_view name;      // lower case
    bool self_closing = false;
    std::string attributes;     // canonical: what tells equal formatting elements apart
    bool html_content = false;  // an annotation-xml whose content is HTML
  };
  enum class Verdict { Keep, Drop };

  OpenElements(std::size_t max_depth, std::size_t max_formatting);

  // What the parser does with the tag. Drop: the parser would ignore it, or it would nest past the
  // bound. End tags the prefilter must write before the tag, so that formatting elements a block
  // closes leave the formatting list instead of being reopened in every later block, are
  // appended to closes.
  Verdict start(const StartTag& tag, std::vector<std::string>& closes);
  Verdict end(std::string_view name, std::vector<std::string>& closes);
  // Text (not only white space when non_space): the parser may reopen formatting elements for it.
  void text(bool non_space);

  // Whether a start tag of this name would be taken as foreign content, where nothing is raw text.
  bool foreign(std::string_view name);
  std::size_t depth() const { return stack_.empty() ? 0 : stack_.back().level; }

 private:
  enum class Ns : uint8_t { Html, Svg, Math };
  enum class Mode : uint8_t { Body, Table, TableBody, Row, Cell, Caption, ColumnGroup };
  struct Entry {
    uint32_t name;
    Ns ns;
    bool html_content;       // annotation-xml holding HTML
    int32_t formatting;      // its entry in the formatting list's pool, or -1
    uint32_t serial;
    uint32_t level;          // its depth in the tree: the stack leaves out a form the parser closed
    uint32_t deepest;        // the deepest level in its subtree, closed content included
  };
  struct Formatting {
    uint32_t name;
    uint32_t attributes;
    bool open;    // on the stack
    bool listed;  // in the list
  };
  static constexpr int32_t kMarker = -1;

  const std::size_t max_depth_, max_formatting_;
  std::vector<Entry> stack_;
  std::vector<Formatting> pool_;
  std::vector<int32_t> list_;  // indexes into pool_, or kMarker
  std::size_t pending_ = 0;    // listed formatting elements not open: reconstruction may reopen them
  Mode mode_ = Mode::Body;
  bool form_pointer_ = false;  // the parser's form element pointer is set
  uint32_t form_serial_ = 0;   // the element it points to
  uint32_t next_serial_ = 1;
  std::unordered_map<std::string, uint32_t> names_;
  std::vector<std::string> spelling_;
  std::vector<unsigned> traits_;
  std::vector<uint32_t> html_count_, foreign_count_;
  uint32_t unknown_count_ = 0;
  std::size_t formatting_open_ = 0;  // formatting elements on the stack, in the list or not  // HTML elements whose names gumbo does not know: one tag to it
  std::unordered_map<std::string, uint32_t> attribute_ids_;
  std::vector<std::string>* closes_ = nullptr;

  uint32_t intern(std::string_view name);
  unsigned traits(uint32_t name) const { return traits_[name]; }
  bool is_html(const Entry& e, uint32_t name) const;
  bool special(const Entry& e) const;
  bool scope_boundary(const Entry& e, int scope) const;
  bool html_rules_for_start(uint32_t name) const;

  std::size_t needed(uint32_t name, bool self_closing) const;
  void push(uint32_t name, Ns ns = Ns::Html, bool html_content = false);
  void pop();
  void remove_at(std::size_t index);
  void pop_above(std::size_t index);
  void close_to(std::size_t index);
  std::ptrdiff_t nearest(uint32_t name) const;
  bool in_scope(uint32_t name, int scope) const;
  void generate_implied_end_tags(uint32_t except);
  void implicitly_close(uint32_t name);
  void close_p_in_button_scope();
  void close_list_item(bool li);
  void reconstruct();
  void add_formatting(uint32_t name, uint32_t attributes);
  void clear_list_to_marker();
  void remove_from_list(int32_t formatting);
  std::ptrdiff_t last_in_list(uint32_t name) const;
  std::ptrdiff_t stack_index_of(int32_t formatting) const;
  std::ptrdiff_t stack_index_of_serial(uint32_t serial) const;
  std::size_t formatting_after_marker() const;
  bool adoption_agency(uint32_t name);
  void reach_below_top();
  void any_other_end_tag(uint32_t name);
  void clear_to(std::initializer_list<uint32_t> context);
  void reset_mode();
  void close_cell();

  bool start_in_mode(uint32_t name, const StartTag& tag);
  bool start_in_body(uint32_t name, const StartTag& tag);
  bool end_in_mode(uint32_t name);
  bool end_in_body(uint32_t name);
};

}  // namespace astel::html
