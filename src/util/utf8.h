// UTF-8 repair for text that comes from outside (servers, messages) and must be stored or sent
// as valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace astel {

// The text itself when it is valid UTF-8; otherwise each invalid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace astel
