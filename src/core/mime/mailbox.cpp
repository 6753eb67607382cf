/*
 * Reads one typed mailbox into display name, address and domain. parse_mailbox rejects control
 * characters, takes the address from between angle brackets when there are any and unquotes the
 * name before them, then splits the address at its last "@"; the user side must be dotted atoms or
 * a quoted string, the domain dotted labels or a bracketed literal.
 */
#include "core/mime/mailbox.h"

namespace astel::mime {

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (RFC 6531)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

namespace {

// A dot-atom, or the obsolete local part with dots at its start or end or doubled (RFC 5322
// section 4.4) that old corporate mail and Japanese mobile carriers use: a reply goes to it as written.
bool is_dotted_user(std::string_view s) {
  bool any_text = false;
  for (unsigned char c : s) {
    if (c == '.') continue;
    if (!is_atext(c)) return false;
    any_text = true;
  }
  // Dots alone, as in "...", make no user: one atom character is needed, while leading, trailing
  // or doubled dots pass.
  return any_text;
}

bool is_quoted_user(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\\') {
      // The ++i skips the escaped character; a backslash before the closing quote, as in "a\",
      // leaves the string unclosed, so false.
      if (++i + 1 >= s.size()) return false;
    } else if (c == '"') {
      return false;
    }
  }
  return true;
}

bool is_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (unsigned char c : s) {
    bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_domain(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    std::string_view lit = s.substr(1, s.size() - 2);
    if (lit.empty()) return false;
    for (unsigned char c : lit) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
                c == 'v' || c == 'I' || c == 'P';
      if (!ok) return false;
    }
    return true;
  }
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // An empty label, from "a..b" or a trailing dot, fails is_label and so fails the whole domain.
    if (!is_label(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string unquote_name(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    // A backslash is dropped and the next character kept; one right before the closing quote is
    // kept itself.
    if (s[i] == '\\' && i + 2 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

tl::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  auto err = [](const char* t) { return tl::unexpected(std::string(t)); };
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return err("Invalid input");
  }
  Mailbox m;
  std::string_view address = text;
  size_t lt = text.find('<'), gt = text.find('>');
  if (lt != std::string_view::npos || gt != std::string_view::npos) {
    bool balanced = lt != std::string_view::npos && gt != std::string_view::npos && lt < gt &&
                    gt == text.size() - 1 && text.find('<', lt + 1) == std::string_view::npos;
    if (!balanced) return err("Unbalanced angle bracket");
    std::string name = unquote_name(trim(text.substr(0, lt)));
    if (!name.empty()) m.name = std::move(name);
    address = text.substr(lt + 1, gt - lt - 1);
  }
  // The last "@" is taken, so a quoted user such as "a@b"@c.d keeps its own "@".
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return err("Missing domain or user");
  std::string_view user = address.substr(0, at), domain = address.substr(at + 1);
  if (!is_dotted_user(user) && !is_quoted_user(user)) return err("Invalid email user");
  if (!is_domain(domain)) return err("Invalid email domain");
  m.address = std::string(address);
  m.domain = std::string(domain);
  return m;
}

}  // namespace astel::mime
