/*
 * Decodes modified UTF-7 mailbox names to UTF-8. decode_mailbox_name finds each "&" and the next
 * "-". decode_run turns the run between them into standard base64, decodes it, pairs the bytes
 * into big-endian UTF-16 units and converts those to UTF-8. A run that fails is copied through
 * unchanged.
 */
#include "core/imap/mailbox_name.h"

#include <optional>
#include <vector>

#include <utf8.h>

#include "util/base64.h"

namespace astel::imap {
namespace {

// The characters of one run between "&" and "-"; none when it is not valid modified base64.
std::optional<std::string> decode_run(std::string_view inner) {
  std::string b64(inner);
  for (char& c : b64) {
    if (c == ',') c = '/';
    else if (c == '/' || c == '=') return std::nullopt;  // not in the modified alphabet
  }
  // Pads the run to a multiple of four: a 6-character run gets two "=", an 8-character run none.
  b64.append((4 - b64.size() % 4) % 4, '=');
  auto bytes = base64_decode(b64);
  // An odd byte count would leave half a UTF-16 unit.
  if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
  std::vector<char16_t> units;
  units.reserve(bytes->size() / 2);
  for (size_t i = 0; i < bytes->size(); i += 2)
    units.push_back(static_cast<char16_t>((static_cast<unsigned char>((*bytes)[i]) << 8) |
                                          static_cast<unsigned char>((*bytes)[i + 1])));
  std::string out;
  try {
    // utf16to8 throws on a lone surrogate, which makes the whole run count as undecodable.
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string decode_mailbox_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const size_t amp = name.find('&', i);
    const size_t end = amp == std::string_view::npos ? std::string_view::npos : name.find('-', amp + 1);
    // With no "&", or no "-" after it, the rest is copied as written after the loop.
    if (end == std::string_view::npos) break;
    out.append(name.substr(i, amp - i));
    const std::string_view inner = name.substr(amp + 1, end - amp - 1);
    if (inner.empty()) {
      out += '&';
    } else if (auto decoded = decode_run(inner)) {
      out += *decoded;
    } else {
      // The undecoded run is kept with its "&" and "-".
      out.append(name.substr(amp, end - amp + 1));
    }
    i = end + 1;
  }
  out.append(name.substr(i));
  return out;
}

}  // namespace astel::imap
