/*
 * Turns one server response, with any literals already inline in the bytes, into a Response value.
 * parse_response looks at the first byte: '+' gives a continuation, '*' goes to parse_untagged,
 * and anything else is read as a tag followed by OK, NO or BAD. A Cursor walks the bytes by
 * offset, and the helper parsers (resp_text, parse_list, parse_fetch, parse_status) consume from
 * the same Cursor in turn. Each of them ends in finish, so bytes left over make the whole line
 * fail. Every failure is an ImapClientError of kind Parse, with a message naming the item or byte
 * offset.
 */
#include "core/imap/imap_parser.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "util/ascii.h"
#include "util/utf8.h"

namespace astel::imap {
namespace {

// Limits the recursion of skip_value on nested lists, so that deeper nesting fails instead of
// growing the stack.
constexpr int kMaxDepth = 64;

// Only bytes below 0x20 and DEL count, so bytes of 0x80 and above are accepted as atom characters.
bool is_ctl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// ATOM-CHAR without the resp-specials ']' (which atoms in codes and sections end on).
bool is_atom_char(char c) {
  // '[' and '<' are atom characters here, so callers that must stop before a section or partial
  // (item_name, skip_value) exclude them themselves.
  switch (c) {
    case '(': case ')': case '{': case ' ': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return !is_ctl(c);
  }
}

// Holds a non-owning view and an offset; the views it returns point into the same bytes, which
// must outlive them.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[p_]; }
  std::size_t pos() const { return p_; }
  // peek() gives '\0' at the end, so without the at_end check eat('\0') would succeed past the
  // last byte.
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++p_;
    return true;
  }
  // True only when what remains is exactly "\r\n", "\n" or nothing; a line end followed by more
  // bytes does not count.
  bool at_eol() const { return s_.substr(p_) == "\r\n" || s_.substr(p_) == "\n" || at_end(); }

  std::string_view take_while(bool (*pred)(char)) {
    std::size_t b = p_;
    while (!at_end() && pred(s_[p_])) ++p_;
    return s_.substr(b, p_ - b);
  }

  std::string_view atom() { return take_while(is_atom_char); }
  // A FETCH item name: an atom that ends before a section "[" or a partial "<".
  std::string_view item_name() {
    return take_while([](char c) { return c != '[' && c != '<' && is_atom_char(c); });
  }

  // Everything up to the line end (not included).
  std::string_view rest_of_line() {
    std::size_t b = p_;
    while (!at_end() && s_[p_] != '\r' && s_[p_] != '\n') ++p_;
    return s_.substr(b, p_ - b);
  }

  // Accumulates in 64 bits and fails as soon as the value passes the uint32 maximum, so
  // "4294967296" fails on its last digit. Leading zeros are accepted, and with no digit the cursor
  // stays where it was.
  std::optional<uint32_t> number() {
    std::size_t b = p_;
    uint64_t v = 0;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[p_]))) {
      v = v * 10 + static_cast<uint64_t>(s_[p_] - '0');
      if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      ++p_;
    }
    if (p_ == b) return std::nullopt;
    return static_cast<uint32_t>(v);
  }

  // A backslash takes whichever byte follows it as it is. A CR or LF inside, or no closing quote,
  // fails, and on failure the bytes read are not given back.
  std::optional<std::string> quoted() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (!at_end()) {
      char c = s_[p_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n') return std::nullopt;
      if (c == '\\') {
        if (at_end()) return std::nullopt;
        c = s_[p_++];
        if (c == '\r' || c == '\n') return std::nullopt;
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

  // Accepts {n}, {n+} and ~{n} and an optional CR before the LF, and requires all n bytes in this
  // buffer. For example, "{5}\r\nhello" yields "hello", and "{9}\r\nhello" fails.
  std::optional<std::string> literal() {
    eat('~');  // literal8
    if (!eat('{')) return std::nullopt;
    auto n = number();
    if (!n) return std::nullopt;
    eat('+');
    if (!eat('}')) return std::nullopt;
    eat('\r');
    if (!eat('\n')) return std::nullopt;
    if (s_.size() - p_ < *n) return std::nullopt;
    std::string out(s_.substr(p_, *n));
    p_ += *n;
    return out;
  }

  std::optional<std::string> string() {
    if (peek() == '"') return quoted();
    if (peek() == '{' || peek() == '~') return literal();
    return std::nullopt;
  }

  // Case-insensitive, and only when no atom character follows, so "NILS" is not taken as NIL.
  bool nil() {
    if (s_.size() - p_ >= 3 && ascii_upper(s_.substr(p_, 3)) == "NIL" &&
        (s_.size() - p_ == 3 || !is_atom_char(s_[p_ + 3]))) {
      p_ += 3;
      return true;
    }
    return false;
  }

  // NIL gives an engaged optional holding nullopt.
  std::optional<std::optional<std::string>> nstring() {
    if (nil()) return std::optional<std::string>{};
    auto s = string();
    if (!s) return std::nullopt;
    return std::optional<std::string>(std::move(*s));
  }

  // Mailbox names and other astrings: an atom (']' allowed, and the list wildcards) or a string.
  std::optional<std::string> astring() {
    if (peek() == '"' || peek() == '{' || peek() == '~') return string();
    std::string_view a = take_while([](char c) {
      return c == ']' || c == '%' || c == '*' || is_atom_char(c);
    });
    if (a.empty()) return std::nullopt;
    return std::string(a);
  }

  // Spaces between list elements: real servers send more than one, and some before ")".
  bool skip_spaces() {
    std::size_t b = p_;
    while (peek() == ' ') ++p_;
    return p_ > b;
  }

  // A flag or keyword; ']' is taken as part of a keyword, as servers send such keywords.
  std::optional<std::string> flag() {
    // The result is cut from b, so a leading backslash is kept ("\Seen" stays "\Seen"). "\*" is
    // handled apart because '*' is not an atom character, and a lone "\" fails.
    std::size_t b = p_;
    if (eat('\\')) {
      if (eat('*')) return std::string("\\*");
    }
    std::string_view a = take_while([](char c) { return c == ']' || is_atom_char(c); });
    if (a.empty()) return std::nullopt;
    return std::string(s_.substr(b, p_ - b));
  }

  // "(" [flag *(SP flag)] ")"
  std::optional<std::vector<std::string>> flag_list() {
    if (!eat('(')) return std::nullopt;
    std::vector<std::string> out;
    // A separator is needed between flags but not before the first or before ")". "( \Seen  \Draft
    // )" gives two flags, while "(\Seen\Draft)" fails at the second backslash.
    for (bool first = true;; first = false) {
      bool spaced = skip_spaces();
      if (eat(')')) return out;
      if (!first && !spaced) return std::nullopt;
      auto f = flag();
      if (!f) return std::nullopt;
      out.push_back(std::move(*f));
    }
  }

  // Text up to the closing ']' of a section or response code (quoted strings and parenthesised
  // lists, such as PERMANENTFLAGS with a keyword holding ']', may hold ']').
  std::optional<std::string_view> bracket_body() {
    // Parentheses raise the depth so a ']' inside a list does not end the body, and a ')' at depth
    // 0 is ignored. Quoted strings are skipped whole. The body excludes the ']', and the cursor
    // ends past it.
    std::size_t b = p_;
    int depth = 0;
    while (!at_end()) {
      char c = s_[p_];
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      if (c == ']' && depth == 0) {
        std::string_view body = s_.substr(b, p_ - b);
        ++p_;
        return body;
      }
      if (c == '\r' || c == '\n') return std::nullopt;
      if (c == '"') {
        if (!quoted()) return std::nullopt;
        continue;
      }
      ++p_;
    }
    return std::nullopt;
  }

  // Skips one value of any shape: NIL, number, atom, string, or a parenthesised list.
  bool skip_value(int depth = 0) {
    if (depth > kMaxDepth) return false;
    char c = peek();
    if (c == '"' || c == '{' || c == '~') return string().has_value();
    if (eat('(')) {
      for (bool first = true;; first = false) {
        bool spaced = skip_spaces();
        if (eat(')')) return true;
        if (at_end() || (!first && !spaced)) return false;
        if (!skip_value(depth + 1)) return false;
      }
    }
    // A leading backslash lets flags be skipped. The atom also takes '*', then an optional
    // [section] and <number>, so "BODY[1]<0>" is skipped as one value.
    if (c == '\\') ++p_;
    std::string_view a = take_while([](char ch) { return ch != '[' && ch != '<' && (is_atom_char(ch) || ch == '*'); });
    if (a.empty()) return false;
    if (eat('[')) {
      if (!bracket_body()) return false;
    }
    if (peek() == '<') {
      ++p_;
      if (!number() || !eat('>')) return false;
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

tl::unexpected<ImapClientError> fail(std::string what) {
  return tl::unexpected(ImapClientError::client(ImapError::Kind::Parse, std::move(what)));
}

// The position in the message is the byte offset in the response line.
ImapResult<Response> finish(Cursor& c, Response r) {
  while (c.peek() == ' ') c.eat(' ');  // some servers leave a trailing space
  if (!c.at_eol()) return fail("trailing bytes at " + std::to_string(c.pos()));
  return r;
}

// Matched case-insensitively; any other word gives nullopt.
std::optional<Status> status_word(std::string_view w) {
  std::string u = ascii_upper(w);
  if (u == "OK") return Status::Ok;
  if (u == "NO") return Status::No;
  if (u == "BAD") return Status::Bad;
  if (u == "PREAUTH") return Status::Preauth;
  if (u == "BYE") return Status::Bye;
  return std::nullopt;
}

// For "a1 OK [UIDNEXT 42] done", the code is UIDNEXT with args "42" and the text is "done".
// "[READ-WRITE]" gives a code with empty args. With no space after the status word, the text stays
// empty. The code name is upper-cased, and the text is made valid UTF-8.
ImapResult<Response> resp_text(Cursor& c, std::string tag, Status st) {
  StatusResponse r{std::move(tag), st, std::nullopt, {}};
  if (c.eat(' ')) {
    if (c.eat('[')) {
      std::string_view name = c.atom();
      if (name.empty()) return fail("response code without a name");
      ResponseCode code{ascii_upper(name), {}};
      if (c.eat(' ')) {
        auto body = c.bracket_body();
        if (!body) return fail("unclosed response code");
        code.args = std::string(*body);
      } else if (!c.eat(']')) {
        return fail("unclosed response code");
      }
      r.code = std::move(code);
      c.eat(' ');
    }
    r.text = to_valid_utf8(c.rest_of_line());
  }
  return finish(c, std::move(r));
}

// The delimiter must be NIL or a quoted string of exactly one byte. The name comes from astring
// with no UTF-8 check here, and only one extension value after it is skipped.
ImapResult<Response> parse_list(Cursor& c, bool lsub) {
  ListEntry e;
  e.lsub = lsub;
  if (!c.eat(' ')) return fail("LIST without attributes");
  auto attrs = c.flag_list();
  if (!attrs) return fail("bad LIST attributes");
  e.attributes = std::move(*attrs);
  if (!c.eat(' ')) return fail("LIST without delimiter");
  if (!c.nil()) {
    auto d = c.quoted();
    if (!d || d->size() != 1) return fail("bad LIST delimiter");
    e.delimiter = (*d)[0];
  }
  if (!c.eat(' ')) return fail("LIST without name");
  auto name = c.astring();
  if (!name) return fail("bad LIST name");
  e.name = std::move(*name);
  if (c.eat(' ')) {  // LIST-EXTENDED data, unused
    if (!c.skip_value()) return fail("bad LIST extension");
  }
  return finish(c, std::move(e));
}

ImapResult<Response> parse_fetch(Cursor& c, uint32_t seq) {
  FetchData f;
  f.seq = seq;
  // For "(UID 5 FLAGS (\Seen))", the result has uid 5 and one flag of kind Seen. Items the code
  // does not know are skipped, and a repeated UID or RFC822.SIZE overwrites the earlier one.
  if (!c.eat(' ') || !c.eat('(')) return fail("FETCH without item list");
  for (bool first = true;; first = false) {
    bool spaced = c.skip_spaces();
    if (c.eat(')')) break;
    if (c.at_end()) return fail("unclosed FETCH item list");
    if (!first && !spaced) return fail("FETCH items not separated");
    std::string name = ascii_upper(c.item_name());
    if (name.empty()) return fail("FETCH item without a name");
    // BODY[...] and BINARY[...] keep their section text, an optional <origin> and their data, with
    // NIL as no data. Other bracketed items, such as BINARY.SIZE[1], have their section dropped
    // and their value skipped.
    if ((name == "BODY" || name == "BINARY") && c.peek() == '[') {
      c.eat('[');
      auto sec = c.bracket_body();
      if (!sec) return fail("unclosed section");
      BodySection b{name, std::string(*sec), std::nullopt, std::nullopt};
      if (c.eat('<')) {
        b.origin = c.number();
        if (!b.origin || !c.eat('>')) return fail("bad section origin");
      }
      if (!c.eat(' ')) return fail("section without data");
      auto d = c.nstring();
      if (!d) return fail("bad section data");
      b.data = std::move(*d);
      f.sections.push_back(std::move(b));
      continue;
    }
    if (c.peek() == '[') {  // e.g. BINARY.SIZE[1]
      c.eat('[');
      if (!c.bracket_body()) return fail("unclosed section");
    }
    if (!c.skip_spaces()) return fail("FETCH item without value");
    if (name == "UID") {
      f.uid = c.number();
      if (!f.uid) return fail("bad UID");
    } else if (name == "RFC822.SIZE") {
      f.rfc822_size = c.number();
      if (!f.rfc822_size) return fail("bad RFC822.SIZE");
    } else if (name == "FLAGS") {
      auto fl = c.flag_list();
      if (!fl) return fail("bad FLAGS");
      std::vector<Flag> flags;
      for (const auto& a : *fl) flags.push_back(flag_from_atom(a));
      f.flags = std::move(flags);
    } else if (name == "INTERNALDATE") {
      auto d = c.nstring();
      if (!d) return fail("bad INTERNALDATE");
      // An INTERNALDATE of NIL is stored as an empty string.
      f.internal_date = d->value_or("");
    } else if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") {
      auto d = c.nstring();
      if (!d) return fail("bad " + name);
      // These whole-message items are stored as sections with an empty section text, so readers of
      // sections see them too.
      f.sections.push_back(BodySection{name, "", std::nullopt, std::move(*d)});
    } else if (!c.skip_value()) {
      return fail("bad value of " + name);
    }
  }
  return finish(c, std::move(f));
}

ImapResult<Response> parse_status(Cursor& c) {
  MailboxStatus ms;
  if (!c.eat(' ')) return fail("STATUS without mailbox");
  auto name = c.astring();
  if (!name) return fail("bad STATUS mailbox");
  ms.mailbox = std::move(*name);
  // Extra spaces between the mailbox and "(" are tolerated.
  c.skip_spaces();
  if (!c.eat('(')) return fail("STATUS without item list");
  for (bool first = true;; first = false) {
    bool spaced = c.skip_spaces();
    if (c.eat(')')) break;
    if (c.at_end() || (!first && !spaced)) return fail("bad STATUS item list");
    std::string item = ascii_upper(c.atom());
    if (item.empty() || !c.skip_spaces()) return fail("bad STATUS item");
    std::string_view digits = c.take_while([](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; });
    if (digits.empty()) return fail("bad STATUS value of " + item);
    uint32_t v = 0;
    // A value beyond uint32 is consumed but its item is silently left out, so "MESSAGES
    // 99999999999" adds nothing and does not fail.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && end == digits.data() + digits.size()) ms.items.emplace_back(std::move(item), v);
  }
  return finish(c, std::move(ms));
}

ImapResult<Response> parse_untagged(Cursor& c) {
  // Forms such as "* 3 EXISTS". An unknown word after a number becomes OtherData with the rest of
  // the line dropped.
  if (std::isdigit(static_cast<unsigned char>(c.peek()))) {
    auto n = c.number();
    if (!n || !c.eat(' ')) return fail("bad message number");
    std::string word = ascii_upper(c.atom());
    if (word == "EXISTS") return finish(c, Exists{*n});
    if (word == "RECENT") return finish(c, Recent{*n});
    if (word == "EXPUNGE") return finish(c, Expunge{*n});
    if (word == "FETCH") return parse_fetch(c, *n);
    if (word.empty()) return fail("bad message data");
    c.rest_of_line();
    return finish(c, OtherData{word});
  }
  std::string word = ascii_upper(c.atom());
  if (word.empty()) return fail("untagged response without a name");
  if (auto st = status_word(word)) return resp_text(c, "", *st);
  if (word == "CAPABILITY") {
    Capabilities caps;
    // Names are kept in the case the server sent, and the loop stops at the first byte that cannot
    // start a name.
    while (c.skip_spaces()) {
      std::string_view a = c.take_while([](char ch) { return is_atom_char(ch) || ch == ']'; });
      if (a.empty()) break;
      caps.names.emplace_back(a);
    }
    return finish(c, std::move(caps));
  }
  if (word == "LIST" || word == "LSUB") return parse_list(c, word == "LSUB");
  if (word == "STATUS") return parse_status(c);
  if (word == "FLAGS") {
    if (!c.eat(' ')) return fail("FLAGS without list");
    auto fl = c.flag_list();
    if (!fl) return fail("bad FLAGS");
    MailboxFlags mf;
    for (const auto& a : *fl) mf.flags.push_back(flag_from_atom(a));
    return finish(c, std::move(mf));
  }
  if (word == "SEARCH") {
    SearchResult sr;
    while (c.skip_spaces()) {
      // Parenthesised modifiers are skipped. A trailing space before the line end ends the loop
      // through at_eol. "* SEARCH 2 5 9" gives [2, 5, 9] in server order.
      if (c.peek() == '(') {  // (MODSEQ n)
        if (!c.skip_value()) return fail("bad SEARCH modifier");
        continue;
      }
      auto n = c.number();
      if (!n) {
        if (c.at_eol()) break;
        return fail("bad SEARCH number");
      }
      sr.ids.push_back(*n);
    }
    return finish(c, std::move(sr));
  }
  // Any other untagged word is kept as OtherData, and its arguments are discarded.
  c.rest_of_line();
  return finish(c, OtherData{word});
}

}  // namespace

// Names compare case-insensitively, and the first matching entry wins when one repeats.
std::optional<uint32_t> MailboxStatus::item(std::string_view name) const {
  for (const auto& [n, v] : items)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

// System flags are recognised in any case, but the atom is kept as spelled. "\*" maps to
// MayCreate, and everything else is Custom.
Flag flag_from_atom(std::string_view atom) {
  std::string u = ascii_upper(atom);
  if (u == "\\SEEN") return {Flag::Kind::Seen, std::string(atom)};
  if (u == "\\ANSWERED") return {Flag::Kind::Answered, std::string(atom)};
  if (u == "\\FLAGGED") return {Flag::Kind::Flagged, std::string(atom)};
  if (u == "\\DELETED") return {Flag::Kind::Deleted, std::string(atom)};
  if (u == "\\DRAFT") return {Flag::Kind::Draft, std::string(atom)};
  if (u == "\\RECENT") return {Flag::Kind::Recent, std::string(atom)};
  if (u == "\\*") return {Flag::Kind::MayCreate, std::string(atom)};
  return {Flag::Kind::Custom, std::string(atom)};
}

ImapResult<Response> parse_response(std::string_view bytes) {
  Cursor c(bytes);
  if (c.eat('+')) {
    c.eat(' ');
    return finish(c, Continuation{to_valid_utf8(c.rest_of_line())});
  }
  if (c.eat('*')) {
    if (!c.eat(' ')) return fail("'*' not followed by a space");
    return parse_untagged(c);
  }
  // The tag stops at the first non-atom byte or '+'. A tagged PREAUTH or BYE is refused, since
  // those come only untagged.
  std::string_view tag = c.take_while([](char ch) { return ch != '+' && is_atom_char(ch); });
  if (tag.empty() || !c.eat(' ')) return fail("no tag");
  auto st = status_word(c.atom());
  if (!st || *st == Status::Preauth || *st == Status::Bye) return fail("tagged response without OK/NO/BAD");
  return resp_text(c, std::string(tag), *st);
}

}  // namespace astel::imap
