// Standard base64 (RFC 4648, "+" and "/", "=" padding). The decoder is strict: padding required
// and canonical, no white space, no stray bits in the last symbol; the lenient one reads mail bodies.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
tl::expected<std::string, std::string> base64_decode(std::string_view text);

// A base64 body as RFC 2045 reads it: characters outside the alphabet are skipped, the first "="
// ends the data, and a last group of two or three symbols without its padding gives one or two
// bytes (a lone symbol gives none).
std::string base64_decode_lenient(std::string_view text);

}  // namespace astel
