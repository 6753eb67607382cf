/*
 * Encodes and decodes base64 through one alphabet string and a 256-entry reverse table built from
 * it at compile time. The strict decoder scans for the first "=", checks padding and length, and
 * then decodes whole quads and a final partial group. The lenient decoder gathers six bits per
 * accepted symbol and emits three bytes every four symbols.
 */
#include "util/base64.h"

#include <array>

#include <fmt/format.h>

namespace astel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Every byte outside the alphabet keeps -1, which both decoders use to detect it.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 input bytes give (4+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // One leftover byte gives two symbols and "==", and two leftover bytes give three symbols and
    // "=".
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

tl::expected<std::string, std::string> base64_decode(std::string_view in) {
  auto bad_symbol = [](size_t i, unsigned char b) {
    return tl::unexpected(fmt::format("Invalid symbol {}, offset {}.", b, i));
  };
  size_t n = in.size();  // count of symbols before any padding
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char b = in[i];
    if (b == '=') {
      n = i;
      break;
    }
    if (kTable[b] < 0) return bad_symbol(i, b);
  }
  if (n < in.size()) {
    // Padding may only close a quad after two or three symbols, and nothing follows it.
    if (n % 4 < 2) return bad_symbol(n, '=');
    for (size_t i = n; i < in.size(); ++i) {
      if (in[i] != '=') return bad_symbol(i, static_cast<unsigned char>(in[i]));
    }
  }
  // This check also applies without padding: a group of one symbol holds only six bits, which is
  // too few for a byte.
  if (n % 4 == 1) return tl::unexpected(fmt::format("Invalid input length: {}", n));
  size_t pads = in.size() - n;
  // Padding is required and must be exact: "QQ" has n = 2 and no "=", but (4 - 2) % 4 = 2 are
  // needed, so it fails here.
  if (pads != (4 - n % 4) % 4) return tl::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(n / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t v = (kTable[uint8_t(in[i])] << 18) | (kTable[uint8_t(in[i + 1])] << 12) |
                 (kTable[uint8_t(in[i + 2])] << 6) | kTable[uint8_t(in[i + 3])];
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  size_t rest = n - i;
  if (rest) {
    // The final group has two or three symbols and yields one or two bytes; its first two symbols
    // are always present because n % 4 is 2 or 3 here.
    uint32_t a = kTable[uint8_t(in[i])], b = kTable[uint8_t(in[i + 1])];
    // With two symbols only 8 of the 12 bits are data, so the last symbol's low four bits must be
    // zero; with three symbols 16 of the 18 bits are data, which leaves two bits that must be
    // zero.
    size_t last = i + rest - 1;
    uint32_t last_value = kTable[uint8_t(in[last])];
    // Canonical form: the bits below the last whole byte are zero.
    if ((rest == 2 && (last_value & 0x0F)) || (rest == 3 && (last_value & 0x03))) {
      return tl::unexpected(fmt::format("Invalid last symbol {}, offset {}.", uint8_t(in[last]), last));
    }
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    if (rest == 3) {
      uint32_t c = kTable[uint8_t(in[i + 2])];
      out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
    }
  }
  return out;
}

std::string base64_decode_lenient(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int symbols = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    if (kTable[c] < 0) continue;
    bits = bits << 6 | static_cast<uint32_t>(kTable[c]);
    if (++symbols == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      symbols = 0;
    }
  }
  // Two leftover symbols hold 12 bits and give bits >> 4; three hold 18 bits and give bits >> 10
  // and then the low byte of bits >> 2.
  if (symbols >= 2) out.push_back(static_cast<char>(bits >> (symbols * 6 - 8)));
  if (symbols == 3) out.push_back(static_cast<char>(bits >> 2));
  return out;
}

}  // namespace astel
