/*
 * Checks the base64 codecs: a strict decoder that accepts only canonical input and reports the
 * first fault by kind, byte value and offset, the matching encoder that the canonical cases must
 * round-trip through, and a lenient decoder meant for mail bodies that tolerates stray characters
 * and missing padding.
 */
#include <gtest/gtest.h>

#include "util/base64.h"

namespace astel {
namespace {

TEST(Base64, DecodesCanonicalInput) {
  struct Case {
    const char* in;
    std::string out;
  };
  // Each pair is checked both ways, so the encoder must produce exactly these padded strings.
  const Case cases[] = {{"", ""}, {"SGk=", "Hi"}, {"SGVsbG8=", "Hello"}, {"AP8+/w==", std::string("\x00\xff\x3e\xff", 4)}};
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out);
    EXPECT_EQ(base64_encode(c.out), c.in);
  }
}

// Errors are ordered by kind: a non-alphabet or misplaced symbol gives its byte value and offset,
// a missing padding or impossible length is reported without an offset, and a final symbol whose
// unused low bits are not zero is refused as non-canonical.
TEST(Base64, RefusesNonCanonicalInput) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"SGVs\nbG8=", "Invalid symbol 10, offset 4."},
      {"SGVs bG8=", "Invalid symbol 32, offset 4."},
      {"SGVs-G8=", "Invalid symbol 45, offset 4."},
      {"SG=k", "Invalid symbol 107, offset 3."},
      {"S===", "Invalid symbol 61, offset 1."},
      {"SGk", "Invalid padding"},
      {"SGVsbG8", "Invalid padding"},
      {"SG=", "Invalid padding"},
      {"SGVsb", "Invalid input length: 5"},
      {"SGl=", "Invalid last symbol 108, offset 2."},
      {"SR==", "Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

// As mail bodies come: broken into lines, stray characters, padding cut off, data after it.
TEST(Base64, LenientDecoderReadsMailBodies) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},          {"SGVs\r\nbG8=", "Hello"}, {"SG!V s*bG8=", "Hello"}, {"SGVsbG8", "Hello"},
      {"SGk", "Hi"},     {"SGVsb", "Hel"},          {"SG=k", "H"},            {"SGk=SGk=", "Hi"},
      {"AP8+/w", std::string("\x00\xff\x3e\xff", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace astel
