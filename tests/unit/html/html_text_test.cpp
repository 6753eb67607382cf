// The conversions between plain text and HTML and the named character references they decode.
#include <string>

#include <gtest/gtest.h>

#include "core/html/html_entities.h"
#include "core/html/html_text.h"

namespace astel::html {
namespace {

struct TextCase {
  std::string html;
  std::string text;
};

class HtmlToText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HtmlToText, Converts) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        TextCase{"<head><title>T</title></head><p>Hello &amp; bye</p>x<br>y", "Hello & bye\nx\ny"},
        TextCase{"foo<br class=\"x\">bar", "foobar"},
        TextCase{"foo <BR/> bar<Br />baz", "foo\nbar\nbaz"},
        TextCase{"foo<b>bar</b>", "foobar"},
        TextCase{"  one \t\r\n two  ", "one two"},
        TextCase{"a<!-- <p>x</p> -->b", "ab"},
        TextCase{"<HEAD>gone</Head><header>kept</header>", "kept"},
        TextCase{"<script>var a;</script><style>b{}</style>", "var a;b{}"},
        TextCase{"&copy; &copy2024 &notit; &NotEqualTilde; &#65;&#x42;&#X43 &#0; &#xD800; &#99999999;",
                 "\xC2\xA9 \xC2\xA9" "2024 \xC2\xAC" "it; \xE2\x89\x82\xCC\xB8 ABC \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
        TextCase{"&nosuch; &amp &# &#x; & alone", "&nosuch; & &# &#x; & alone"},
        TextCase{"<p>one</p><p>two</p>", "one\ntwo\n"},
        TextCase{"a < b", "a"}));

TEST(TextToHtml, EscapesOnlyLessThan) {
  EXPECT_EQ(text_to_html("a<b\r\nc & \"d\" >"), "<html><body>a&lt;b<br/>c & \"d\" ></body></html>");
  EXPECT_EQ(text_to_html(""), "<html><body></body></html>");
}

TEST(HtmlEntities, CarriesTheWholeList) {
  EXPECT_EQ(lookup_html_entity("amp;"), "&");
  EXPECT_EQ(lookup_html_entity("amp"), "&");
  EXPECT_EQ(lookup_html_entity("CounterClockwiseContourIntegral;"), "\xE2\x88\xB3");
  EXPECT_EQ(lookup_html_entity("zwnj;"), "\xE2\x80\x8C");
  EXPECT_EQ(lookup_html_entity("fjlig;"), "fj");
  EXPECT_FALSE(lookup_html_entity("hellip").has_value());  // not a legacy name
  EXPECT_FALSE(lookup_html_entity("nosuch;").has_value());
}

}  // namespace
}  // namespace astel::html
