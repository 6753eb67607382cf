// Private to core/mime.
// Charset conversion of labelled and unlabelled text to UTF-8. Labels are read as browsers read
// them (the WHATWG Encoding Standard's label table): the ISO and national labels that Windows mail
// writes are read as the Windows supersets it means (iso-8859-1 as windows-1252, shift_jis as
// windows-31j, euc-kr as windows-949, gb2312 as GBK, iso-2022-jp with the NEC row 13).
#pragma once

#include <string>
#include <string_view>

namespace astel::mime {

// utf-8 or utf8, in any letter case: text that needs no conversion.
bool is_utf8_label(std::string_view charset);

// Bytes labelled with a charset, as text to show or store (valid UTF-8, no C1 control). A byte
// the charset does not map becomes U+FFFD; a charset iconv does not know is read as UTF-8
// (invalid sequences replaced).
std::string charset_to_utf8(std::string_view bytes, std::string_view charset);

// Unlabelled header bytes: as they are when valid UTF-8, else in GMime's fallback charsets; no C1
// control is left.
std::string unlabelled_to_utf8(std::string_view bytes);

}  // namespace astel::mime
