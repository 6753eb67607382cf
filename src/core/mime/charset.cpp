#include "core/mime/charset.h"

#include <cerrno>
#include <iconv.h>

#include <gmime/gmime.h>
#include <utf8.h>

#include "core/mime/gmime_init.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace astel::mime {

bool is_utf8_label(std::string_view c) {
  return ascii_iequals(c, "utf-8") || ascii_iequals(c, "utf8") || ascii_iequals(c, "us-ascii") ||
         ascii_iequals(c, "ascii");
}

std::string charset_to_utf8(std::string_view bytes, std::string_view charset) {
  if (is_utf8_label(charset) || bytes.empty()) return to_valid_utf8(bytes);
  ensure_gmime_initialized();
  // GMime's open maps the names mail uses (latin1, ks_c_5601-1987, ...) to iconv's and caches.
  iconv_t cd = g_mime_iconv_open("UTF-8", std::string(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return to_valid_utf8(bytes);
  std::string out;
  char buf[1024];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";  // an unmapped byte, or a sequence cut at the end
    if (errno != EILSEQ) break;
    ++in;
    --in_left;
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, o - buf);
  g_mime_iconv_close(cd);
  return to_valid_utf8(out);
}

std::string unlabelled_to_utf8(std::string_view bytes) {
  if (utf8::is_valid(bytes.begin(), bytes.end())) return std::string(bytes);
  ensure_gmime_initialized();
  char* decoded = g_mime_utils_decode_8bit(nullptr, bytes.data(), bytes.size());
  std::string out = to_valid_utf8(decoded ? decoded : "");
  g_free(decoded);
  return out;
}

}  // namespace astel::mime
