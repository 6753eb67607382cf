// Mailbox names as IMAP sends them: modified UTF-7 (RFC 3501 §5.1.3), the form kept in the cache
// and sent back to the server. Their decoded form is for matching and for the texts people read.
#pragma once

#include <string>
#include <string_view>

namespace astel::imap {

// The name in UTF-8: "&-" is "&", "&...-" base64 of UTF-16BE with "," for "/". A run that does
// not decode (bad symbols, stray bits, a lone surrogate) and an "&" without its "-" stay as written.
std::string decode_mailbox_name(std::string_view name);

}  // namespace astel::imap
