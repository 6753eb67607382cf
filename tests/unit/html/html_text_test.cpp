// The conversions between plain text and HTML and the named character references they decode.
#include <string>

#include <gtest/gtest.h>

#include "core/html/html_entities.h"
#include "core/html/html_text.h"
#include "util/ascii.h"

namespace astel::html {
namespace {

// One row of the conversion table: an HTML input and the exact text html_to_text must return for
// it.
struct TextCase {
  std::string html;
  std::string text;
};

class HtmlToText : public ::testing::TestWithParam<TextCase> {};

// The input is streamed after a mismatch so a failing row can be picked out among the many cases.
TEST_P(HtmlToText, Converts) { EXPECT_EQ(html_to_text(GetParam().html), GetParam().text) << GetParam().html; }

// Some rows pin down edge cases: a block end tag at the very end leaves a trailing line feed
// ("<p>one</p><p>two</p>" gives "one\ntwo\n"), and a bare '<' followed by text starts a tag that
// takes the rest, so "a < b" gives only "a". Unknown references such as "&nosuch;" and a lone '&'
// stay as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        TextCase{"<head><title>T</title></head><p>Hello &amp; bye</p>x<br>y", "Hello & bye\nx\ny"},
        TextCase{"foo<br class=\"x\">bar", "foo\nbar"},
        TextCase{"foo <BR/> bar<Br />baz", "foo\nbar\nbaz"},
        TextCase{"foo<b>bar</b>", "foobar"},
        TextCase{"  one \t\r\n two  ", "one two"},
        TextCase{"a<!-- <p>x</p> -->b", "ab"},
        TextCase{"<HEAD><meta name=x>\n</Head><header>kept</header>", "kept\n"},
        // Text ends a head, as in a browser; quoted attribute values are read whole.
        TextCase{"<head>shown</head>", "shown"},
        TextCase{"<a title=\"Next > page\">the next page</a> <img alt='a > b' src=\"cid:x\">after",
                 "the next page after"},
        TextCase{"a<script>var a;</script>b<style>b{}</style>c", "abc"},
        TextCase{"&copy; &copy2024 &notit; &NotEqualTilde; &#65;&#x42;&#X43 &#0; &#xD800; &#99999999;",
                 "\xC2\xA9 \xC2\xA9" "2024 \xC2\xAC" "it; \xE2\x89\x82\xCC\xB8 ABC \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
        TextCase{"&nosuch; &amp &# &#x; & alone", "&nosuch; & &# &#x; & alone"},
        TextCase{"<p>one</p><p>two</p>", "one\ntwo\n"},
        TextCase{"a < b", "a"},
        // Blocks end a line, cells are set apart, inline tags join.
        TextCase{"<h1>Лучшее за неделю</h1><p>Десять статей</p><table><tr><td>Цена</td><td>Скидка</td></tr></table>",
                 "Лучшее за неделю\nДесять статей\nЦена Скидка\n"},
        TextCase{"<div><div><p>a</p></div></div><DIV class=\"x\">b</DIV><div\nid=y>c", "a\nb\nc"},
        TextCase{"x<br><br>y</br>z", "x\n\ny\nz"},
        TextCase{"<ul><li>one<li>two</ul><ol><li>three</li></ol>", "one\ntwo\nthree\n"},
        TextCase{"<dl><dt>term<dd>meaning</dl>", "term\nmeaning\n"},
        TextCase{"<table><tr><th>A</th><th>B<tr><td>1<td>2</table>", "A B\n1 2\n"},
        TextCase{"<td> a </td> <td> b </td>", "a b"},
        TextCase{"<a href=\"x\">li</a>nk <span>a</span><em>b</em><strong>c</strong><i>d</i><font>e</font>"
                 "<u>f</u><small>g</small>",
                 "link abcdefg"},
        TextCase{"a<preview>b<brx>c<td-x>d<pre>e", "abcd\ne"},
        TextCase{"<head><p>x</p></head><p>y</p>", "x\ny\n"}));  // a p ends the head and shows

// Each of these elements ends a line with its start tag and with its end tag.
TEST(HtmlToText, BlockTagsEndALine) {
  // Each name in this list gets the same three checks, so adding a block element here is enough to
  // cover it.
  for (const char* name : {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "li", "dt", "dd", "tr", "table", "ul",
                           "ol", "blockquote", "pre", "hr", "section", "article", "header", "footer", "address",
                           "br", "center", "main", "nav", "aside", "dl", "figure", "figcaption", "caption",
                           "details", "summary", "form", "fieldset", "legend", "menu", "dir", "dialog", "listing",
                           "search"}) {
    const std::string tag(name);
    // For "li" the three inputs are "a<li>b", "a</li>b" and "a<LI x=\"1\">b", and each must give
    // "a\nb". The second and third checks show that end tags, upper case and attributes change
    // nothing.
    EXPECT_EQ(html_to_text("a<" + tag + ">b"), "a\nb") << tag;
    EXPECT_EQ(html_to_text("a</" + tag + ">b"), "a\nb") << tag;
    EXPECT_EQ(html_to_text("a<" + ascii_upper(tag) + " x=\"1\">b"), "a\nb") << tag;
  }
}

// Only '<' is escaped and CR LF becomes <br/>. '&', quotes and '>' pass through unchanged, and the
// result is always wrapped in html and body tags.
TEST(TextToHtml, EscapesOnlyLessThan) {
  EXPECT_EQ(text_to_html("a<b\r\nc & \"d\" >"), "<html><body>a&lt;b<br/>c & \"d\" ></body></html>");
  // Empty text still gets the whole wrapper.
  EXPECT_EQ(text_to_html(""), "<html><body></body></html>");
}

// The key is the name with or without its trailing ';'. Without ';' only legacy names match, so
// "amp" decodes but "hellip" does not. A value may be more than one character, as "fjlig;" shows.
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
