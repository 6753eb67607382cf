// What a browser never shows stays out of the reader, the message's text and its snippet alike, and
// the words around an element that goes stay apart.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/html/html_text.h"
#include "core/html/sanitize.h"
#include "util/snippet.h"

namespace astel::html {
namespace {

// One input with what sanitize_html and html_to_text must each produce from it; what is only a
// label.
struct HiddenCase {
  const char* what;
  std::string html;
  std::string sanitized;
  std::string text;
};

// Lets googletest print a case by its label rather than by its bytes.
void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.what; }

class HiddenContent : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenContent, StaysOutOfTheReaderAndTheText) {
  const HiddenCase& c = GetParam();
  const std::string sanitized = sanitize_html(c.html);
  EXPECT_EQ(sanitized, c.sanitized);
  // html_to_text works on the raw input, not on the sanitized form.
  EXPECT_EQ(html_to_text(c.html), c.text);
  // Sanitizing the output a second time must change nothing.
  EXPECT_EQ(sanitize_html(sanitized), sanitized);
  // The snippet and the search text come from either, and say the same.
  EXPECT_EQ(make_snippet(sanitized, 20000), make_snippet(c.text, 20000));
}

// The cases fix where hidden content ends when its end tag is missing or misplaced: a head ends at
// text or at an element it cannot hold, an svg title or desc ends with its svg, and a head start
// tag inside the body is ignored while its contents stay. Dropped block elements such as form,
// fieldset or section leave a newline where they stood, which is why some sanitized outputs begin
// with one.
INSTANTIATE_TEST_SUITE_P(
    Cases, HiddenContent,
    ::testing::Values(
        HiddenCase{"a newsletter's head with its title and an office xml island",
                   "<html><head><title>Document Title</title><xml><o:p>96</o:p></xml></head>"
                   "<body><p>Здравствуйте</p></body></html>",
                   "<p>Здравствуйте</p>", "Здравствуйте\n"},
        HiddenCase{"a head ended by the body start tag", "<head><meta charset=utf-8><style>p{}</style><body>b",
                   "b", "b"},
        HiddenCase{"a head end tag inside a script of the head", "<head><script>x=\"</head>\"</script></head>b",
                   "b", "b"},
        HiddenCase{"a head that never ends is none", "<head><title>T</title><p>kept", "<p>kept</p>", "kept"},
        HiddenCase{"a title inside the body", "<p>a<title>t</title>b</p>", "<p>ab</p>", "ab\n"},
        HiddenCase{"a title that never ends", "a<TITLE>rest", "a", "a"},
        HiddenCase{"script and style", "<p>x<SCRIPT>if (a<b) s=\"<p>\";</SCRIPT>y<style>p{}</style>z</p>",
                   "<p>xyz</p>", "xyz\n"},
        HiddenCase{"nested templates", "a<template><p>t</p><template>u</template>v</template>b", "ab", "ab"},
        HiddenCase{"the fallbacks of iframe, noembed and noframes",
                   "a<iframe src=\"https://e.org\">fallback</iframe>b<noembed>n</noembed><noframes>f</noframes>c",
                   "abc", "abc"},
        HiddenCase{"noscript, shown by a browser without scripts", "<noscript>без скриптов</noscript>",
                   "без скриптов", "без скриптов"},
        HiddenCase{"an svg's title, desc and metadata, and a desc outside svg",
                   "<svg><title>t</title><desc>d</desc><metadata>m</metadata><text>shown</text></svg> "
                   "<desc>html</desc>",
                   "shown html", "shown html"},
        HiddenCase{"an svg's title and style that close themselves", "<svg><title/><style/><text>shown</text></svg>b",
                   "shownb", "shownb"},
        HiddenCase{"an svg desc closed by the svg's end", "<svg><desc>d</svg>f", "f", "f"},
        HiddenCase{"a form's words and the link after it", "<form>отправить</form>ссылка",
                   "\nотправить\nссылка", "отправить\nссылка"},
        HiddenCase{"fieldset and legend", "<div>a<fieldset><legend>L</legend>b</fieldset>c</div>",
                   "<div>a\n\nL\nb\nc</div>", "a\nL\nb\nc\n"},
        HiddenCase{"a dropped block inside pre starts a line", "<pre>a<section>b</section>c</pre>",
                   "<pre>a\nb\nc</pre>", "a\nb\nc\n"},
        HiddenCase{"a head without its end tag ends at the first element a head cannot hold",
                   "<head><meta charset=utf-8><div>reply</div><blockquote><head><title>t</title></head>"
                   "<p>quoted</p></blockquote>",
                   "<div>reply</div><blockquote><p>quoted</p></blockquote>", "reply\nquoted\n"},
        HiddenCase{"text ends a head", "<head><style>p{}</style>Hello <b>you</b>", "Hello <b>you</b>", "Hello you"},
        HiddenCase{"a head start tag in the body is nothing", "<p>one</p><head><p>two</p></head>three",
                   "<p>one</p><p>two</p>three", "one\ntwo\nthree"},
        HiddenCase{"an svg title without its end tag ends with the svg", "<svg><title>t<p>x</svg>shown", "shown",
                   "shown"},
        HiddenCase{"main, address and menu", "<main>one</main><address>two</address><menu><li>three</menu>",
                   "\none\n\ntwo\n\n<li>three\n</li>", "one\ntwo\nthree\n"}));

}  // namespace
}  // namespace astel::html
