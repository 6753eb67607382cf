// Encoded words in header text: a table of raw header values and the text they must give.
#include <gtest/gtest.h>

#include "core/mime/header_text.h"

namespace astel::mime {
namespace {

// Each case feeds one raw header value to decode_header_text and expects its exact UTF-8 text.
// White space between two encoded words is dropped, while spaces in plain text stay. Base64 bytes
// join across adjacent words, so "0J/R" followed by "gNC40LLQtdGC" gives "Привет". Broken,
// unclosed or unknown-encoding words stay as written.
TEST(HeaderText, DecodesEncodedWords) {
  struct Case {
    // Only labels a failing case in the assertion output.
    const char* name;
    std::string raw;
    // Compared byte for byte, so a replaced byte shows as the UTF-8 sequence EF BF BD.
    std::string want;
  } cases[] = {
      {"padded base64 word followed by another", "=?utf-8?b?YWI=?= =?utf-8?b?Y2Q=?=", "abcd"},
      {"character split across two padded words", "=?UTF-8?B?0J/RgNA=?=\r\n =?utf-8?b?uNCy0LXRgg==?=", "Привет"},
      {"character split across unpadded words", "=?utf-8?b?0J/R?= =?utf-8?b?gNC40LLQtdGC?=", "Привет"},
      {"base64 without its padding", "=?utf-8?b?YWI?=", "ab"},
      {"q-words with underscores", "=?utf-8?q?hello_big?= =?utf-8?Q?_world?=", "hello big world"},
      {"q-word in latin-1", "=?iso-8859-1?q?caf=E9_cr=E8me?=", "café crème"},
      {"koi8-r beside utf-8", "=?koi8-r?b?79Teo9Q=?= =?utf-8?b?INC30LAg0LzQsNGA0YI=?=", "Отчёт за март"},
      {"broken word beside a good one", "=?utf-8?b?#$%?= =?utf-8?q?ok?=", "=?utf-8?b?#$%?= ok"},
      {"unknown encoding stays", "=?utf-8?x?abc?= tail", "=?utf-8?x?abc?= tail"},
      {"plain text around words keeps its spaces", "Re:  =?utf-8?q?a?= b  =?utf-8?q?c?=", "Re:  a b  c"},
      {"word inside a word", "abc=?utf-8?q?d?=e", "abcde"},
      {"language suffix of the charset", "=?utf-8*ru?q?=D0=B4=D0=B0?=", "да"},
      {"unknown charset read as utf-8", "=?x-unknown?q?caf=C3=A9?=", "café"},
      {"invalid bytes replaced", "=?utf-8?q?a=FFb?= =?x-unknown?q?=FE?=", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"bytes the charset lacks replaced", "=?us-ascii?q?a=81?=", "a\xEF\xBF\xBD"},
      {"a cut multibyte character at the end", "=?utf-8?b?0J/R?=", "П\xEF\xBF\xBD"},
      {"unlabelled windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2 =?utf-8?q?!?=", "Привет !"},
      {"no encoded words", "plain = ?text?", "plain = ?text?"},
      {"unclosed word", "=?utf-8?q?abc", "=?utf-8?q?abc"},
      {"unclosed words glued", "=?a?q?x=?a?q?x=?a?q?x", "=?a?q?x=?a?q?x=?a?q?x"},
      {"unclosed word before a closed one", "=?a?q?x =?a?q?y?=", "=?a?q?x y"},
      {"base64 words closed only at the end", "=?a?b?x=?a?b?x=?a?b?YQ?= =?a?b?Yg?=", "=?a?b?x=?a?b?xab"},
      {"base64 with part of its padding", "=?utf-8?b?YQ=?=", "a"},
      {"empty", "", ""},
  };
  // EXPECT_EQ lets every case run after a mismatch, with the case name streamed into the failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(decode_header_text(c.raw), c.want) << c.name;
}

}  // namespace
}  // namespace astel::mime
