// UTF-8 repair for text that comes from outside (servers, messages) and must be stored or sent
// as valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace astel {

// The text itself when it is valid UTF-8; otherwise each invalid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The character a C1 control (U+0080 to U+009F) stands for in mail and on the web: the
// Windows-1252 one of its byte, as HTML reads a reference to it; U+FFFD for the five bytes
// Windows-1252 leaves unassigned. Other characters are returned as they are.
char32_t windows_1252_of_c1(char32_t c);

// Text to show or store: as to_valid_utf8, and every C1 control replaced by windows_1252_of_c1.
std::string to_shown_text(std::string_view bytes);

}  // namespace astel
