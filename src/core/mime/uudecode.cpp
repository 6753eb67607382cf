#include "core/mime/uudecode.h"

namespace astel::mime {
namespace {

// Space and backquote both give 0.
unsigned uu_value(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - 0x20) & 0x3F; }

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Characters the line lacks count as zero: trailing spaces get stripped in transit, so a line of
// zeros may arrive as its length character alone. A line gives at most 63 bytes.
void decode_line(std::string_view line, std::string& out) {
  const unsigned length = uu_value(line[0]);
  auto value = [&](size_t i) { return i < line.size() ? uu_value(line[i]) : 0u; };
  for (unsigned done = 0, at = 1; done < length; at += 4) {
    const unsigned group = value(at) << 18 | value(at + 1) << 12 | value(at + 2) << 6 | value(at + 3);
    for (int shift = 16; shift >= 0 && done < length; shift -= 8, ++done)
      out.push_back(static_cast<char>(group >> shift));
  }
}

}  // namespace

std::optional<std::string> uudecode(std::string_view text) {
  std::optional<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const size_t end = eol == std::string_view::npos ? text.size() : eol;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!out) {
      if (line.starts_with("begin ")) out.emplace().reserve(text.size() / 4 * 3);
      continue;
    }
    if (trim_end(line) == "end") break;
    if (line.empty()) continue;
    if (uu_value(line[0]) == 0) break;
    decode_line(line, *out);
  }
  return out;
}

}  // namespace astel::mime
