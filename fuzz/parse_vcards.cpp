// Any bytes give a list of entries (never a crash), each a trimmed address with "@" and a non-blank
// name and note when present; writing an entry as a card and reading it back gives the same entry,
// line breaks aside (they come back as spaces).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/contacts/vcard.h"
#include "util/text.h"

namespace {

std::string breaks_as_spaces(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    out.push_back(s[i] == '\r' || s[i] == '\n' ? ' ' : s[i]);
  }
  return out;
}

std::optional<std::string> breaks_as_spaces(const std::optional<std::string>& s) {
  if (!s) return s;
  return breaks_as_spaces(*s);
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& e : astel::parse_vcards(bytes)) {
    check(e.email.find('@') != std::string::npos);
    check(astel::trim_whitespace(e.email) == e.email);
    check(!e.name || (!e.name->empty() && astel::trim_whitespace(*e.name) == *e.name));
    check(!e.note || (!e.note->empty() && astel::trim_whitespace(*e.note) == *e.note));

    astel::Contact c;
    c.email = e.email;
    c.name = e.name;
    c.note = e.note;
    auto back = astel::parse_vcards(astel::vcard_card(c));
    check(back.size() == 1);
    astel::VcardEntry expected{breaks_as_spaces(e.email), breaks_as_spaces(e.name ? e.name : e.email),
                               breaks_as_spaces(e.note)};
    check(back[0] == expected);
  }
  return 0;
}
