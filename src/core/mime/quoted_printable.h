// Quoted-printable content (Content-Transfer-Encoding quoted-printable).
#pragma once

#include <string>
#include <string_view>

namespace astel::mime {

// The decoded bytes, as GMime decodes them, except that an "=" followed by nothing but spaces and
// tabs up to the line end is a soft line break: transport adds trailing white space, which
// RFC 2045 section 6.7 deletes before decoding, and GMime would keep the "=" and the break.
std::string decode_quoted_printable(std::string_view encoded);

}  // namespace astel::mime
