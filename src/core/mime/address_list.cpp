#include "core/mime/address_list.h"

#include <array>

#include "core/mime/header_text.h"
#include "util/text.h"

namespace astel::mime {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// 8-bit bytes count: names and addresses in UTF-8 (RFC 6532) or unlabelled.
constexpr auto kAtomChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x100; ++c) table[c] = c != 0x7F;
  for (unsigned char c : std::string_view("()<>@,;:\\\".[]")) table[c] = false;
  return table;
}();

bool is_atom_char(char c) { return kAtomChars[static_cast<unsigned char>(c)]; }

}  // namespace

// Nothing glued on at i: the value, the mailbox or the word ends there.
bool AddressListReader::ends_word(size_t i) const {
  return i == s_.size() || is_blank(s_[i]) || std::string_view("(,;<").find(s_[i]) != std::string_view::npos;
}

void AddressListReader::skip_cfws(std::string* comment) {
  while (pos_ < s_.size()) {
    if (is_blank(s_[pos_])) {
      ++pos_;
      continue;
    }
    if (s_[pos_] != '(') return;
    const size_t start = ++pos_;
    int depth = 1;
    while (pos_ < s_.size() && depth > 0) {
      const char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) ++pos_;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
    }
    if (comment && comment->empty()) {
      const size_t end = depth == 0 ? pos_ - 1 : pos_;
      comment->assign(s_.substr(start, end - start));
    }
  }
}

// An atom, or a quoted string; a quoted string goes to out with its quotes when keep_quotes.
bool AddressListReader::read_word(std::string& out, bool keep_quotes) {
  if (pos_ >= s_.size()) return false;
  if (s_[pos_] == '"') {
    const size_t start = pos_++;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      if (!keep_quotes) out.push_back(s_[pos_]);
      ++pos_;
    }
    if (pos_ < s_.size()) ++pos_;  // the closing quote; an unclosed one runs to the end
    if (keep_quotes) out.append(s_.substr(start, pos_ - start));
    return true;
  }
  const size_t start = pos_;
  while (pos_ < s_.size() && is_atom_char(s_[pos_])) ++pos_;
  out.append(s_.substr(start, pos_ - start));
  return pos_ > start;
}

// local@domain into out; false, with out unchanged, when what stands at pos_ is no well-formed
// addr-spec (junk before it, "user@" with no domain). spec_end_ is set just past it. A local part
// with dots at its start or end or doubled ("jane..doe", "taro.": old corporate mail, Japanese
// mobile carriers) is kept as written when an "@" follows it.
bool AddressListReader::read_addr_spec(std::string& out) {
  skip_cfws();
  std::string spec;
  bool any_word = false;
  bool word_last = false;
  bool odd_dots = false;
  while (pos_ < s_.size()) {
    if (s_[pos_] == '.') {
      if (!word_last) odd_dots = true;
      spec.push_back('.');
      word_last = false;
      ++pos_;
    } else if (word_last || !read_word(spec, true)) {
      break;  // two words without a dot between them: the local part ended
    } else {
      any_word = word_last = true;
      spec_end_ = pos_;
    }
    skip_cfws();
  }
  const bool at_sign = pos_ < s_.size() && s_[pos_] == '@';
  if (!any_word || ((odd_dots || !word_last) && !at_sign)) return false;
  if (at_sign) {
    ++pos_;
    skip_cfws();
    spec.push_back('@');
    if (pos_ < s_.size() && s_[pos_] == '[') {
      const size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != ']') ++pos_;
      if (pos_ < s_.size()) ++pos_;
      spec.append(s_.substr(start, pos_ - start));
      spec_end_ = pos_;
    } else {
      if (!read_word(spec, false)) return false;
      spec_end_ = pos_;
      skip_cfws();
      // A trailing dot ends the domain ("user@host.").
      while (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        skip_cfws();
        const size_t dot = spec.size();
        spec.push_back('.');
        if (!read_word(spec, false)) {
          spec.resize(dot);
          break;
        }
        spec_end_ = pos_;
        skip_cfws();
      }
    }
    pos_ = spec_end_;
  } else {
    pos_ = spec_end_;
  }
  out = std::move(spec);
  return true;
}

// Whether a phrase and an angle address stand at from: words, dots and comments, then "<".
bool AddressListReader::phrase_then_angle_address(size_t from) {
  const size_t saved = pos_;
  pos_ = from;
  bool words = false;
  std::string ignored;
  while (true) {
    skip_cfws();
    if (pos_ < s_.size() && s_[pos_] == '.') ++pos_;
    else if (read_word(ignored, false)) words = true;
    else break;
  }
  const bool found = words && pos_ < s_.size() && s_[pos_] == '<';
  pos_ = saved;
  return found;
}

void AddressListReader::skip_to_next_address() {
  while (pos_ < s_.size() && s_[pos_] != ',' && (s_[pos_] != ';' || group_depth_ == 0)) {
    if (s_[pos_] == '"' || s_[pos_] == '(') {
      std::string ignored;
      if (s_[pos_] == '"') read_word(ignored, false);
      else skip_cfws();
      continue;
    }
    ++pos_;
  }
}

// One address at pos_; false when what stands there names no mailbox (an empty member, a
// group's start, "<>", a name without an address). Always moves on.
bool AddressListReader::read_address(ListedMailbox& out) {
  out.phrase.clear();
  out.address.clear();
  const size_t start = pos_;
  // Inside a run of glued words ("a"b"c) already scanned to its end: each reading of it gives
  // one word as an address and goes on from there, so it is not scanned again.
  const bool resumed = pos_ < glued_.end;
  const bool named = resumed && pos_ <= glued_.last_text;
  if (resumed) pos_ = glued_.end;
  bool several_words = false;
  size_t last_text = start;  // start of the last token that put text in the phrase
  size_t word_start = start;  // start of the last word set apart by white space
  size_t name_end = 0;        // the phrase's length before that word
  while (true) {
    const size_t before = pos_;
    skip_cfws();
    const bool gap = pos_ > before;
    const bool at_end = pos_ >= s_.size();
    const char c = at_end ? ',' : s_[pos_];
    if (c == '"' || is_atom_char(c)) {
      const size_t token = pos_;
      if (gap && !out.phrase.empty()) {
        word_start = token;
        name_end = out.phrase.size();
        out.phrase.push_back(' ');
        several_words = true;
      }
      const size_t len = out.phrase.size();
      read_word(out.phrase, false);
      if (out.phrase.size() > len) last_text = token;
      continue;
    }
    switch (c) {
      case ':':  // a group: its name is dropped, its members are read as the list goes on
        ++pos_;
        ++group_depth_;
        return false;
      case '<': {
        ++pos_;
        skip_cfws();
        if (pos_ < s_.size() && s_[pos_] == '@') {  // obsolete route: <@relay:user@host>
          while (pos_ < s_.size() && s_[pos_] != ':' && s_[pos_] != '>') ++pos_;
          if (pos_ < s_.size() && s_[pos_] == ':') ++pos_;
        }
        const bool ok = read_addr_spec(out.address);
        while (pos_ < s_.size() && s_[pos_] != '>' && s_[pos_] != ',') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '>') ++pos_;
        if (!ok) {
          out.address.clear();
          return false;
        }
        if (out.phrase.empty()) skip_cfws(&out.phrase);
        return true;
      }
      case '@':
      case ',':
      case ';': {
        if (out.phrase.empty() && !named) {
          if (c == '@') skip_to_next_address();  // "@host" alone is no mailbox
          return false;
        }
        // Words with no address before a comma and a named angle address after it are one
        // mailbox whose name holds an unquoted comma ("Doe, John <john@x>").
        if (c == ',' && !at_end && !resumed && phrase_then_angle_address(pos_ + 1)) {
          out.phrase.push_back(',');
          ++pos_;
          continue;
        }
        // What looked like a name is an addr-spec ("user@host", or "user" alone, which GMime
        // reads as an address too); its trailing comment names the mailbox.
        const size_t here = pos_;
        pos_ = start;
        if (!read_addr_spec(out.address)) {
          skip_to_next_address();
          return false;
        }
        const bool named_before = several_words && spec_end_ < here;
        if (named_before) {
          // No angle brackets: the last word holding "@" is the address, the words before it the
          // name ("Big Bug bb@bug.com"). Without one, the words are a name with no address.
          pos_ = word_start;
          // (An unclosed domain literal would take the rest of the list with it.)
          if (c != '@' || word_start == start || !read_addr_spec(out.address) || spec_end_ < here ||
              !ends_word(spec_end_) || (out.address.find('[') != std::string::npos && out.address.back() != ']')) {
            out.address.clear();
            pos_ = here;
            skip_to_next_address();
            return false;
          }
          out.phrase.resize(name_end);
        } else {
          out.phrase.clear();
          if (spec_end_ < here && !resumed) glued_ = {here, last_text};
        }
        skip_cfws(&out.phrase);
        if (pos_ < s_.size() && s_[pos_] == '<') {  // "user@host <user@host>": a name after all
          if (named_before) out.phrase += ' ' + out.address;
          else out.phrase = out.address;
          out.address.clear();
          continue;
        }
        return true;
      }
      case '.':
        if (gap && !out.phrase.empty()) {  // it may start a local part (".hanako@host")
          word_start = pos_;
          name_end = out.phrase.size();
          several_words = true;
        }
        out.phrase.push_back('.');  // an unquoted dot in a name, or a dotted local part
        last_text = pos_;
        ++pos_;
        continue;
      default:  // a stray special: kept in the name, as mailers mean it
        if (gap && !out.phrase.empty()) out.phrase.push_back(' ');
        out.phrase.push_back(c);
        last_text = pos_;
        ++pos_;
        continue;
    }
  }
}

bool AddressListReader::next(ListedMailbox& out) {
  while (true) {
    skip_cfws();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == ';') {
      ++pos_;
      if (group_depth_ > 0) --group_depth_;
      else skip_to_next_address();  // outside a group it ends the address
      continue;
    }
    const size_t before = pos_;
    if (read_address(out)) return true;
    if (pos_ == before) ++pos_;
  }
}

std::string decode_display_name(std::string_view phrase) {
  return std::string(trim_whitespace(decode_header_text(phrase)));
}

}  // namespace astel::mime
