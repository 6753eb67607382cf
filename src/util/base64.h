// Standard base64 (RFC 4648, "+" and "/", "=" padding). The decoder is strict: padding required
// and canonical, no white space, no stray bits in the last symbol.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
tl::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace astel
