/*
 * Decodes quoted-printable text in two passes: a first pass drops the blanks that transport leaves
 * after a soft-break "=", then one GMime decode step turns the cleaned text into bytes.
 */
#include "core/mime/quoted_printable.h"

#include <gmime/gmime.h>

namespace astel::mime {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text with the blanks between a line's last "=" and its line end left out.
std::string without_blanks_after_soft_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    size_t end = eol > pos && text[eol - 1] == '\r' ? eol - 1 : eol;
    size_t kept = end;
    while (kept > pos && is_blank(text[kept - 1])) --kept;
    // Only blanks after an "=" are dropped; a line without blanks, or whose blanks follow another
    // character, stays whole.
    if (kept == end || text[kept - 1] != '=') kept = end;
    // Example: "ab=  \r\n" keeps "ab=", skips the two spaces and keeps "\r" and "\n".
    out.append(text.substr(pos, kept - pos)).append(text.substr(end, eol - end));
    if (eol < text.size()) out.push_back('\n');
    pos = eol + 1;
  }
  return out;
}

}  // namespace

std::string decode_quoted_printable(std::string_view encoded) {
  const std::string mended = without_blanks_after_soft_breaks(encoded);
  std::string out(mended.size(), '\0');  // decoding never lengthens
  // A zero state and save start the decoder fresh, and the whole input goes through one step.
  int state = 0;
  guint32 save = 0;
  const size_t n = g_mime_encoding_quoted_decode_step(reinterpret_cast<const unsigned char*>(mended.data()),
                                                      mended.size(), reinterpret_cast<unsigned char*>(out.data()),
                                                      &state, &save);
  out.resize(n);
  return out;
}

}  // namespace astel::mime
