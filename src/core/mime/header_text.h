// Header text with RFC 2047 encoded words, decoded by our own rules: GMime's decoder (3.2.13)
// joins adjacent base64 words before decoding and stops at the first padding, cutting
// "=?utf-8?b?YWI=?= =?utf-8?b?Y2Q=?=" to "ab".
#pragma once

#include <string>
#include <string_view>

namespace astel::mime {

// Unstructured text (a Subject) or a display name already unquoted. Each encoded word is
// decoded to bytes on its own; the bytes of adjacent words of one charset are joined before the
// charset conversion, so a character split across two words comes out whole; white space
// between adjacent encoded words is dropped; a word that does not decode stays as written.
// Other 8-bit text is read as UTF-8, else in the fallback charsets. Always valid UTF-8.
std::string decode_header_text(std::string_view raw);

}  // namespace astel::mime
