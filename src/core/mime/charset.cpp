#include "core/mime/charset.h"

#include <cerrno>
#include <iconv.h>

#include <optional>

#include <gmime/gmime.h>
#include <utf8.h>

#include "core/mime/gmime_init.h"
#include "util/ascii.h"
#include "util/text.h"
#include "util/utf8.h"

namespace astel::mime {
namespace {

struct Superset {
  std::string_view label;
  const char* iconv_name;
};

// The labels of the Encoding Standard's windows-1252, Shift_JIS, EUC-KR and GBK encodings and the
// iconv charsets that read them so. (GMime would open latin1 and us-ascii as they are named, and
// ks_c_5601-1987 as EUC-KR, which lacks the Windows characters.)
constexpr Superset kSupersets[] = {
    {"ansi_x3.4-1968", "CP1252"}, {"ascii", "CP1252"},          {"cp1252", "CP1252"},
    {"cp819", "CP1252"},          {"csisolatin1", "CP1252"},    {"ibm819", "CP1252"},
    {"iso-8859-1", "CP1252"},     {"iso-ir-100", "CP1252"},     {"iso8859-1", "CP1252"},
    {"iso88591", "CP1252"},       {"iso_8859-1", "CP1252"},     {"iso_8859-1:1987", "CP1252"},
    {"l1", "CP1252"},             {"latin1", "CP1252"},         {"us-ascii", "CP1252"},
    {"windows-1252", "CP1252"},   {"x-cp1252", "CP1252"},
    {"csshiftjis", "CP932"},      {"ms932", "CP932"},           {"ms_kanji", "CP932"},
    {"shift-jis", "CP932"},       {"shift_jis", "CP932"},       {"sjis", "CP932"},
    {"windows-31j", "CP932"},     {"x-sjis", "CP932"},
    {"cseuckr", "CP949"},         {"csksc56011987", "CP949"},   {"euc-kr", "CP949"},
    {"iso-ir-149", "CP949"},      {"korean", "CP949"},          {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601-1989", "CP949"},  {"ksc5601", "CP949"},         {"ksc_5601", "CP949"},
    {"windows-949", "CP949"},
    {"chinese", "GBK"},           {"csgb2312", "GBK"},          {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},            {"gb_2312", "GBK"},           {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},               {"iso-ir-58", "GBK"},         {"x-gbk", "GBK"},
};

bool is_iso_2022_jp_label(std::string_view c) {
  return ascii_iequals(c, "iso-2022-jp") || ascii_iequals(c, "csiso2022jp");
}

std::string iconv_charset(std::string_view label) {
  for (const Superset& s : kSupersets)
    if (ascii_iequals(label, s.label)) return s.iconv_name;
  return std::string(label);
}

// ISO-2022-JP as Windows-31J bytes: its JIS X 0208 pairs (the NEC row 13 of №, ① and the IBM rows
// included, which glibc's ISO-2022-JP refuses) and JIS X 0201 katakana (ESC ( I, or SO) become the
// Shift_JIS codes Windows' own decoder reads them as; ASCII and JIS X 0201 Roman stay. What is no
// ISO-2022-JP (an unknown escape, an 8-bit byte, a pair cut short) becomes 0xFF, which Windows-31J
// does not map.
std::string iso_2022_jp_as_windows_31j(std::string_view in) {
  enum class Mode { Ascii, Katakana, TwoByte } mode = Mode::Ascii;
  bool shifted = false;  // SO: katakana until SI
  constexpr char kInvalid = '\xFF';
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b == 0x1B) {
      std::string_view esc = in.substr(i + 1, 3);
      if (esc.starts_with("(B") || esc.starts_with("(J")) mode = Mode::Ascii;
      else if (esc.starts_with("(I")) mode = Mode::Katakana;
      else if (esc.starts_with("$@") || esc.starts_with("$B")) mode = Mode::TwoByte;
      else {
        out.push_back(kInvalid);
        continue;
      }
      i += 2;
      continue;
    }
    if (b == 0x0E || b == 0x0F) {
      shifted = b == 0x0E;
      continue;
    }
    if (b >= 0x80) {
      out.push_back(kInvalid);
    } else if (b < 0x21 || b == 0x7F) {
      out.push_back(static_cast<char>(b));  // controls and the space stand for themselves
    } else if (shifted || mode == Mode::Katakana) {
      out.push_back(b <= 0x5F ? static_cast<char>(b | 0x80) : kInvalid);
    } else if (mode == Mode::Ascii) {
      out.push_back(static_cast<char>(b));
    } else if (i + 1 < in.size() && in[i + 1] >= 0x21 && in[i + 1] <= 0x7E) {
      const unsigned j1 = b;
      const unsigned j2 = static_cast<unsigned char>(in[++i]);
      out.push_back(static_cast<char>(((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0)));
      out.push_back(static_cast<char>(j2 + ((j1 & 1) ? (j2 >= 0x60 ? 0x20 : 0x1F) : 0x7E)));
    } else {
      out.push_back(kInvalid);
    }
  }
  return out;
}

// Bytes in an iconv charset as UTF-8; null when iconv cannot open the charset.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
  ensure_gmime_initialized();
  // GMime's open maps the other names mail uses (windows-1251, iso8859-5, ...) to iconv's and caches.
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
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
  return out;
}

}  // namespace

bool is_utf8_label(std::string_view c) {
  c = trim_whitespace(c);
  return ascii_iequals(c, "utf-8") || ascii_iequals(c, "utf8");
}

std::string charset_to_utf8(std::string_view bytes, std::string_view charset) {
  charset = trim_whitespace(charset);
  if (is_utf8_label(charset) || bytes.empty()) return to_shown_text(bytes);
  std::optional<std::string> text = is_iso_2022_jp_label(charset)
                                        ? iconv_to_utf8(iso_2022_jp_as_windows_31j(bytes), "CP932")
                                        : iconv_to_utf8(bytes, iconv_charset(charset));
  return to_shown_text(text ? *text : bytes);
}

std::string unlabelled_to_utf8(std::string_view bytes) {
  if (utf8::is_valid(bytes.begin(), bytes.end())) return to_shown_text(bytes);
  ensure_gmime_initialized();
  char* decoded = g_mime_utils_decode_8bit(nullptr, bytes.data(), bytes.size());
  std::string out = to_shown_text(decoded ? decoded : "");
  g_free(decoded);
  return out;
}

}  // namespace astel::mime
