// Private to core/mime.
// Charset conversion of header bytes to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace astel::mime {

// utf-8, utf8, us-ascii or ascii, in any letter case: text that needs no conversion.
bool is_utf8_label(std::string_view charset);

// Bytes labelled with a charset, as valid UTF-8. A byte the charset does not map becomes U+FFFD;
// a charset iconv does not know is read as UTF-8 (invalid sequences replaced).
std::string charset_to_utf8(std::string_view bytes, std::string_view charset);

// Unlabelled header bytes: as they are when valid UTF-8, else in GMime's fallback charsets.
std::string unlabelled_to_utf8(std::string_view bytes);

}  // namespace astel::mime
