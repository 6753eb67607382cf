/*
 * Finds where a header block begins by skipping a UTF-8 byte-order mark, lines holding only spaces
 * or tabs, and the blanks before the first name, then checks that this first real line starts a
 * field.
 */
#include "core/mime/header_start.h"

namespace astel::mime {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_field_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '\041' && line[i] <= '\176' && line[i] != ':') ++i;
  while (i < line.size() && is_blank(line[i])) ++i;
  // For "Subject :" the name scan stops at the space, the blank is skipped and the colon found;
  // "Sub ject:" fails at the "j".
  return i < line.size() && line[i] == ':';
}

std::size_t header_start(std::string_view raw) {
  size_t pos = raw.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (pos < raw.size()) {
    size_t text = pos;
    while (text < raw.size() && is_blank(raw[text])) ++text;
    const size_t eol = raw.find('\n', text);
    std::string_view line = raw.substr(text, eol == std::string_view::npos ? std::string_view::npos : eol - text);
    // A CRLF line end leaves its CR; dropping it lets a lone "\r\n" count as the empty line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (text == pos) return pos;  // the empty line that ends an empty header
      if (eol == std::string_view::npos) return 0;
      pos = eol + 1;  // a line of only white space
      continue;
    }
    return is_field_line(line) ? text : 0;
  }
  return 0;
}

}  // namespace astel::mime
