/*
 * Writes contacts as vCard text and reads vCard text back into address entries. parse_vcards makes
 * the bytes valid UTF-8, splits them into physical lines, joins folded continuations and hands
 * each logical line to a Reader. The Reader keeps the current card's FN, N-derived name and NOTE,
 * collects its distinct addresses, and at END emits one entry per address. vcard_card builds every
 * value through vcard_escape, so no value can break its line.
 */
#include "core/contacts/vcard.h"

#include <unordered_set>

#include "util/ascii.h"
#include "util/text.h"
#include "util/utf8.h"

namespace astel {
namespace {

// ASCII-only, so keys compare the same in every locale and the bytes of multibyte UTF-8 pass
// through unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Only s is folded; upper_prefix must already be upper case.
bool starts_with_ascii_ci(std::string_view s, std::string_view upper_prefix) {
  if (s.size() < upper_prefix.size()) return false;
  for (size_t i = 0; i < upper_prefix.size(); ++i) {
    if (ascii_upper(s[i]) != upper_prefix[i]) return false;
  }
  return true;
}

// "=" with two hexadecimal digits is the byte they give; every other byte is copied.
std::string quoted_printable_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Both digits must be present: a trailing "=" or "=4" is copied as it is, while "=41" becomes
    // the byte 4*16+1 = 65.
    if (raw[i] == '=' && i + 2 < raw.size()) {
      int hi = ascii_hex_value(raw[i + 1]);
      int lo = ascii_hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(raw[i]);
  }
  // The decoded bytes can be in any charset, so they are made valid UTF-8 before they reach a name
  // or a note.
  return to_valid_utf8(bytes);
}

// One pass from the left, so "\\n" is a backslash and an "n", never a space.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      char next = raw[i + 1];
      // A NUL result marks any other escape: its backslash is kept and the next character is read
      // on its own turn, so "\t" stays two characters.
      char plain = next == '\\' ? '\\' : next == 'n' ? ' ' : next == ',' ? ',' : next == ';' ? ';' : '\0';
      if (plain != '\0') {
        out.push_back(plain);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Holds one card at a time. line must get every unfolded line in order, and take is called after
// the last one.
class Reader {
 public:
  void line(std::string_view unfolded) {
    std::string_view t = trim_whitespace(unfolded);
    if (t.empty()) return;
    if (starts_with_ascii_ci(t, "BEGIN:VCARD")) {
      fn_.reset();
      n_name_.reset();
      note_.reset();
      clear_emails();
      return;
    }
    if (starts_with_ascii_ci(t, "END:VCARD")) {
      // The values stay until the next BEGIN; only the addresses are used up.
      const auto& name = fn_ ? fn_ : n_name_;
      for (auto& email : emails_) entries_.push_back({std::move(email), name, note_});
      clear_emails();
      return;
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return;
    // The key is everything before the first colon, group and parameters included, such as
    // "ITEM1.EMAIL;TYPE=INTERNET".
    std::string key = ascii_upper(t.substr(0, colon));
    std::string_view raw = t.substr(colon + 1);
    // The encoding may appear anywhere in the upper-cased key, as in
    // "NOTE;ENCODING=QUOTED-PRINTABLE"; such values skip the backslash unescape.
    std::string value =
        key.find("QUOTED-PRINTABLE") != std::string::npos ? quoted_printable_decode(raw) : unescape(raw);
    std::string_view property = std::string_view(key).substr(0, key.find(';'));
    // Parameters are cut at the first ";" and a group before the last "." is dropped, so
    // "ITEM1.EMAIL;TYPE=WORK" reads as "EMAIL".
    if (size_t dot = property.rfind('.'); dot != std::string_view::npos) property.remove_prefix(dot + 1);

    if (property == "FN") {
      set_if_not_blank(fn_, value);
    } else if (property == "NOTE") {
      set_if_not_blank(note_, value);
    } else if (property == "N") {
      // Only a non-blank N sets n_name_, so the first usable N counts, whereas a later non-blank
      // FN replaces an earlier one.
      if (!n_name_) read_structured_name(value);
    } else if (property == "EMAIL") {
      std::string email = to_lower(trim_whitespace(value));
      // Duplicates are dropped after lower-casing, only within one card: "A@x" and "a@x" give one
      // entry.
      if (email.find('@') != std::string::npos && seen_.insert(email).second) emails_.push_back(std::move(email));
    }
  }

  std::vector<VcardEntry> take() { return std::move(entries_); }

 private:
  static void set_if_not_blank(std::optional<std::string>& field, std::string_view value) {
    std::string_view t = trim_whitespace(value);
    if (!t.empty()) field = std::string(t);
  }

  // family;given;...: "given family".
  void read_structured_name(std::string_view value) {
    size_t first = value.find(';');
    std::string_view family = trim_whitespace(value.substr(0, first));
    std::string_view given;
    if (first != std::string_view::npos) {
      std::string_view rest = value.substr(first + 1);
      given = trim_whitespace(rest.substr(0, rest.find(';')));
    }
    std::string joined = std::string(given) + " " + std::string(family);
    std::string_view t = trim_whitespace(joined);
    if (!t.empty()) n_name_ = std::string(t);
  }

  void clear_emails() {
    emails_.clear();
    seen_.clear();
  }

  std::optional<std::string> fn_, n_name_, note_;
  std::vector<std::string> emails_;
  std::unordered_set<std::string> seen_;
  std::vector<VcardEntry> entries_;
};

}  // namespace

std::string vcard_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\r':
        // CR LF turns into one "\n", not two.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string vcard_card(const Contact& contact) {
  // Falls back to the address only when the name is absent or empty; a name of spaces is kept.
  const std::string& display = contact.name && !contact.name->empty() ? *contact.name : contact.email;
  std::string d = vcard_escape(display);
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  card += "FN:" + d + "\r\n";
  // The whole display text goes into the family field, with the other four fields empty.
  card += "N:" + d + ";;;;\r\n";
  card += "EMAIL;TYPE=INTERNET:" + vcard_escape(contact.email) + "\r\n";
  if (contact.note && !trim_whitespace(*contact.note).empty()) card += "NOTE:" + vcard_escape(*contact.note) + "\r\n";
  card += "END:VCARD\r\n";
  return card;
}

std::vector<VcardEntry> parse_vcards(std::string_view bytes) {
  const std::string text = to_valid_utf8(bytes);
  Reader reader;
  // Physical lines end at CR LF, CR or LF; a line starting with a space or a tab continues the one
  // before it (the very first line keeps its leading blank).
  std::string current;
  bool have_current = false;
  size_t pos = 0;
  const size_t n = text.size();
  for (;;) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view physical = std::string_view(text).substr(pos, end == std::string::npos ? n - pos : end - pos);
    // The first line is never a continuation, since nothing yet precedes it. Folding drops exactly
    // one leading blank: "FN:Jo" followed by " hn" reads as "FN:John".
    if (have_current && !physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
      current.append(physical.substr(1));
    } else {
      if (have_current) reader.line(current);
      current.assign(physical);
      have_current = true;
    }
    if (end == std::string::npos) break;
    // CR LF is skipped as one break, so it yields no empty line in between; a lone CR or LF is one
    // byte.
    pos = end + (text[end] == '\r' && end + 1 < n && text[end + 1] == '\n' ? 2 : 1);
  }
  // Each logical line is handed over only when the next one starts, so the last one is passed
  // here.
  if (have_current) reader.line(current);
  return reader.take();
}

}  // namespace astel
