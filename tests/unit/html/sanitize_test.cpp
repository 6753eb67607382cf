#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gumbo.h>
#include <nlohmann/json.hpp>
#include <utf8.h>

#include "core/html/inline_images.h"
#include "core/html/prefilter.h"
#include "core/html/sanitize.h"
#include "support/parsed_html_check.h"
#include "util/base64.h"
#include "util/snippet.h"

namespace astel::html {
namespace {

using test::parsed_depth;

struct Case {
  std::string in;
  std::string out;
};

void PrintTo(const Case& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

// A literal with NUL bytes inside.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

class Sanitize : public ::testing::TestWithParam<Case> {};

TEST_P(Sanitize, KeepsOnlyTheAllowList) { EXPECT_EQ(sanitize_html(GetParam().in), GetParam().out); }

const std::string kRel = " rel=\"noopener noreferrer nofollow\"";

INSTANTIATE_TEST_SUITE_P(
    Constructs, Sanitize,
    ::testing::Values(
        Case{"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
        Case{"<font color=red>red</font>", "red"},
        Case{"<title>T</title>x", "x"},
        Case{"<a href=\"javascript:alert(1)\">x</a>", "<a" + kRel + ">x</a>"},
        Case{"<a href=\"https://e.org/?a=1&b=2\" rel=\"me\" target=_blank>y</a>",
             "<a href=\"https://e.org/?a=1&amp;b=2\"" + kRel + ">y</a>"},
        Case{"<a href=\"mailto:a@b\" hreflang=ru lang=ru title=t>m</a>",
             "<a href=\"mailto:a@b\" hreflang=\"ru\" lang=\"ru\" title=\"t\"" + kRel + ">m</a>"},
        Case{"<a href=\"folder/page.html\">rel</a>", "<a href=\"folder/page.html\"" + kRel + ">rel</a>"},
        Case{"<img src=cid:logo onerror=alert(1) alt=l>", "<img src=\"cid:logo\" alt=\"l\">"},
        Case{"<img src=http://x.org/y.png width=10 style=\"a\">", "<img src=\"http://x.org/y.png\" width=\"10\">"},
        Case{"<img src=\"file:///etc/passwd\"><img src=\" VBScript:x\">", "<img><img>"},
        Case{"<p style=\"color:red\" class=c id=i>s</p><style>p{}</style>", "<p>s</p>"},
        Case{"<!-- note --><b>b</b>", "<b>b</b>"},
        Case{"<html><head><title>T</title></head><body><p>x</p></body></html>", "<p>x</p>"},
        Case{"<table><tr><td colspan=2 onclick=x>1<td>2</table>",
             "<table><tbody><tr><td colspan=\"2\">1</td><td>2</td></tr></tbody></table>"},
        Case{"<pre>\n\nline</pre>", "<pre>\n\nline</pre>"},
        Case{"<svg><a href=\"https://e.org\">svg link</a></svg>", "svg link"},
        Case{"<math><mi>x</mi></math>", "x"},
        Case{"<form action=x><input name=a><button>b</button></form>", "\nb\n"},
        Case{"<br><hr size=1><wbr>", "<br><hr size=\"1\"><wbr>"},
        Case{"x &amp; &lt; \xC2\xA0 \"q\" >", "x &amp; &lt; &nbsp; \"q\" &gt;"},
        Case{"<p title='a\"b<c'>t</p>", "<p title=\"a&quot;b&lt;c\">t</p>"},
        Case{"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        Case{"", ""}));

// The parser would nest these start tags elsewhere, so they are left out (content kept), and
// table content it would move out of a table is written before the table: the output parses to
// the tree it writes. Disallowed elements such as object, button and section are how such trees
// arise; a block among them leaves a line feed on either side.
INSTANTIATE_TEST_SUITE_P(
    Renesting, Sanitize,
    ::testing::Values(
        Case{"<a href=x>1<object><a href=y>2</a></object>3</a>", "<a href=\"x\"" + kRel + ">123</a>"},
        Case{"<a href=x><table><tr><td><a href=y>in</a></td></tr></table></a>",
             "<a href=\"x\"" + kRel + "><table><tbody><tr><td><a href=\"y\"" + kRel +
                 ">in</a></td></tr></tbody></table></a>"},
        Case{"<p>1<button><div>2</div></button>3</p>", "<p>123</p>"},
        Case{"<p>1<button><table><tr><td>x</td></tr></table></button></p>", "<p>1x</p>"},
        Case{"<h1>1<object><h2>2</h2></object></h1>", "<h1>12</h1>"},
        Case{"<li>1<section><li>2</li></section></li>", "<li>1\n2\n</li>"},
        Case{"<dd>1<section><dt>2</dt></section></dd>", "<dd>1\n2\n</dd>"},
        Case{"<ruby>a<rt>b<object><rt>c</rt></object></rt></ruby>", "<ruby>a<rt>bc</rt></ruby>"},
        Case{"<table><tfoot><tr><td>f</td></tr></tfoot></table>", "<table><tbody><tr><td>f</td></tr></tbody></table>"},
        // A template, the one element the parser keeps inside a table with any content, goes with it.
        Case{"<table><template><col><col></template><tr><td>1</table>",
             "<table><tbody><tr><td>1</td></tr></tbody></table>"},
        Case{"<table><template>t<b>x</b></template><tr><td>c</td></tr></table>",
             "<table><tbody><tr><td>c</td></tr></tbody></table>"},
        Case{"<table> <template> x </template> </table>", "<table>  </table>"},
        Case{"<li><table><template><li>x</li></template></table></li>", "<li><table></table></li>"},
        Case{"<pre><font>\nx</font></pre>", "<pre>\n\nx</pre>"},
        Case{"<pre><table><template>\nx</template></table></pre>", "<pre><table></table></pre>"},
        Case{"<pre>\nx</pre>", "<pre>x</pre>"}));

// URL values are read as browsers read them and written so: data: only as an image source, and
// every address an image could load from written as http(s)://host/..., the one form the reader's
// images bar and the fetch side know.
INSTANTIATE_TEST_SUITE_P(
    Urls, Sanitize,
    ::testing::Values(
        Case{"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "<a" + kRel + ">x</a>"},
        Case{"<blockquote cite=\"data:text/html,x\">q</blockquote><q cite=\" DATA:x\">r</q>",
             "<blockquote>q</blockquote><q>r</q>"},
        Case{"<del cite=\"https://e.org/why\">d</del><a href=\"cid:part\">c</a>",
             "<del cite=\"https://e.org/why\">d</del><a href=\"cid:part\"" + kRel + ">c</a>"},
        Case{"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
        Case{"<img src=\"//remote.example/x.png\">", "<img src=\"https://remote.example/x.png\">"},
        Case{"<img src=\"\\\\remote.example\\x.png\">", "<img src=\"https://remote.example/x.png\">"},
        Case{"<img src=\"/\\remote.example/x.png\">", "<img src=\"https://remote.example/x.png\">"},
        Case{"<img src=\"\\/\\remote.example/a\\b?q=\\c#\\d\">",
             "<img src=\"https://remote.example/a/b?q=\\c#\\d\">"},
        Case{"<img src=\"ht&#x09;tp://remote.example/x.png\"><img src=\"ht\ntps://remote.example/y.png\">",
             "<img src=\"http://remote.example/x.png\"><img src=\"https://remote.example/y.png\">"},
        Case{"<img src=\" &#x0C;\thttp://remote.example/x.png &#x01;\">", "<img src=\"http://remote.example/x.png\">"},
        Case{"<img src=\"http:remote.example/x.png\"><img src=\"HTTPS:/\\remote.example/y.png\">",
             "<img src=\"http://remote.example/x.png\"><img src=\"HTTPS://remote.example/y.png\">"},
        Case{"<img src=\"relative.png\"><img src=\"/__astel/invoke\"><img src=\"\\x.png\"><img src=\"\">",
             "<img><img><img><img>"},
        // A control inside a scheme ends it for browsers too: a relative address.
        Case{"<img src=\"ht&#x01;tp://remote.example/x.png\"><a href=\"java&#x0C;script:x\">j</a>",
             "<img><a href=\"java&#12;script:x\"" + kRel + ">j</a>"},
        Case{bytes("<a href=\"java\rscript:x\">a</a><a href=\"java\vscript:x\">b</a><a href=\"java\0script:x\">c</a>"
                   "<a href=\"java\xFFscript:x\">d</a><img src=\"\fhttps://remote.example/x.png\">"),
             "<a" + kRel + ">a</a><a href=\"java\xEF\xBF\xBDscript:x\"" + kRel + ">b</a><a href=\"java\xEF\xBF\xBDscript:x\"" +
                 kRel + ">c</a><a href=\"java\xEF\xBF\xBDscript:x\"" + kRel +
                 ">d</a><img src=\"https://remote.example/x.png\">"},
        Case{"<a href=\"//remote.example/l\">l</a><a href=\" folder/page.html\">p</a>",
             "<a href=\"https://remote.example/l\"" + kRel + ">l</a><a href=\"folder/page.html\"" + kRel + ">p</a>"}));

// Characters are written so that the next parse reads the same ones, in valid UTF-8: those the
// parser turns into U+FFFD when they stand raw (DEL, C1 controls, noncharacters) as numeric
// references, references HTML reads as U+FFFD (past U+10FFFF too, also past 2^31, where gumbo
// alone would give stray bytes) as U+FFFD.
class SanitizeRereads : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeRereads, TheSameCharacters) {
  const std::string out = sanitize_html(GetParam().in);
  EXPECT_EQ(out, GetParam().out);
  EXPECT_EQ(sanitize_html(out), out);
  EXPECT_TRUE(utf8::is_valid(out.begin(), out.end()));
}

const std::string kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    References, SanitizeRereads,
    ::testing::Values(
        Case{"&#x7f;&#x81;&#x8d;&#x8f;&#x90;&#x9d;", "&#127;&#129;&#141;&#143;&#144;&#157;"},
        Case{"&#x80;&#x9F;", "\xE2\x82\xAC\xC5\xB8"},  // the Windows-1252 characters
        Case{"&#xFDD0;&#xFDEF;&#xFFFE;&#xFFFF;&#x1FFFE;&#x10FFFF;", "&#64976;&#65007;&#65534;&#65535;&#131070;&#1114111;"},
        Case{"&#0;|&#xD800;|&#x110000;|&#11111111111;|&#x80000041;|&#X0000100000041|&#4294967361;x",
             kFFFD + "|" + kFFFD + "|" + kFFFD + "|" + kFFFD + "|" + kFFFD + "|" + kFFFD + "|" + kFFFD + "x"},
        Case{"&#x10FFFD; &#65;", "\xF4\x8F\xBF\xBD A"},
        Case{"<p title=\"&#x81;&#xFFFF;&#x80000041;&#9;\">t</p>", "<p title=\"&#129;&#65535;" + kFFFD + "\t\">t</p>"},
        Case{"<a href=\"https://e.org/&#x80000041;\">l</a>", "<a href=\"https://e.org/" + kFFFD + "\"" + kRel + ">l</a>"},
        Case{"<textarea>&#x80000041;</textarea>", kFFFD},
        Case{"<xmp>&#x80000041;</xmp>", "&amp;#x80000041;"},  // no references in raw text
        Case{bytes("raw \x7F \xC2\x81 \xEF\xBF\xBE \x01"),
             "raw " + kFFFD + " " + kFFFD + " " + kFFFD + " " + kFFFD}));

// What the fuzzer found, and the other seeds of its corpus (tree-construction cases among them):
// the output is valid UTF-8, holds only what the allow-list permits once parsed, and parses back
// to itself.
TEST(SanitizeOutput, ParsesToItselfAndToAllowedNodesOnly) {
  const std::filesystem::path corpus = std::filesystem::path(ASTEL_SOURCE_DIR) / "fuzz/corpus/sanitize_html";
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string out = sanitize_html(ss.str());
    EXPECT_TRUE(utf8::is_valid(out.begin(), out.end())) << entry.path();
    EXPECT_EQ(test::first_disallowed(out), "") << entry.path();
    EXPECT_EQ(sanitize_html(out), out) << entry.path();
    // The bound holds for the tree the parser builds: elements, and a void element or text below.
    EXPECT_LE(parsed_depth(prefilter_html(ss.str())), kMaxNestingDepth + 1) << entry.path();
    ++seeds;
  }
  EXPECT_GE(seeds, 2u);
  // The checker itself sees what a parser would build.
  EXPECT_EQ(test::first_disallowed("<a href=x>x</a>"), "a link without rel");
  EXPECT_EQ(test::first_disallowed("<p onclick=x>"), "attribute onclick on <p>");
  EXPECT_EQ(test::first_disallowed("<img src=\"java\tscript:x\">"), "URL src=\"java\tscript:x\"");
  EXPECT_EQ(test::first_disallowed("<b>x<!-- c --></b>"), "a comment");
  EXPECT_EQ(test::first_disallowed("<svg><desc><b>x</b></desc></svg>"), "element <svg>");
}

std::string read_fixture(const std::string& path) {
  std::ifstream in(std::string(ASTEL_SOURCE_DIR) + "/tests/fixtures/" + path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> xss_vectors() {
  std::vector<std::string> vectors;
  for (const char* file : {"xss/vectors.txt", "xss/more-vectors.txt"}) {
    std::istringstream in(read_fixture(file));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') vectors.push_back(line);
    }
  }
  return vectors;
}

// What no tag of a sanitised output may be or carry, whatever the vector. (Text may mention
// anything: it is escaped.)
const std::regex kForbiddenInTag(
    R"(^<\s*/?\s*(script|style|svg|math|iframe|object|embed|form|input|button|meta|base|link|textarea|select|template|noscript|xmp|plaintext|frameset|frame|isindex|keygen|video|audio|source|marquee|title|body|html)\b)"
    R"(|\son[a-z]+\s*=|\sstyle\s*=|\s(action|formaction|background|xlink:href|srcdoc|target|id|name|class)\s*=)"
    , std::regex::icase);
const std::regex kForbiddenUrl(R"(\s(href|src|cite)="[\x01-\x20]*(javascript|vbscript|file):|\s(href|cite)="data:)",
                                std::regex::icase);

bool has_forbidden_tag(const std::string& html) {
  static const std::regex tag("<[^>]*>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    static const std::regex value("=\"[^\"]*\"");
    const std::string bare = std::regex_replace(it->str(), value, "=\"\"");
    if (std::regex_search(bare, kForbiddenInTag) || std::regex_search(it->str(), kForbiddenUrl)) return true;
  }
  return false;
}

TEST(XssCorpus, NoVectorSurvives) {
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (const std::string& vector : xss_vectors()) {
    const std::string out = sanitize_html(vector);
    EXPECT_FALSE(has_forbidden_tag(out)) << vector << "\n  => " << out;
    EXPECT_EQ(test::first_disallowed(out), "") << vector << "\n  => " << out;
    // What the output parses to is what it says: sanitising it again changes nothing.
    EXPECT_EQ(sanitize_html(out), out) << vector;
    written.push_back({{"vector", vector}, {"sanitized", out}});
  }
  // The browser test loads the outputs in a sandboxed frame.
  if (const char* path = std::getenv("ASTEL_XSS_OUT")) {
    std::ofstream(path) << written.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

TEST(Prefilter, DeepInputStaysQuickAndShallow) {
  struct Deep {
    std::string unit;
    int count;
  };
  const std::vector<Deep> shapes = {{"<div>", 30000},        {"<span>", 30000},
                                    {"<b><div></b>", 20000}, {"<p><b class=1><i class=2></p>x", 10000},
                                    {"<table><td>", 20000},  {"<div><table></div>", 20000},
                                    {"<!--</div>--><div>", 20000}, {"<a href=x>", 30000}};
  for (const auto& shape : shapes) {
    std::string html;
    for (int i = 0; i < shape.count; ++i) html += shape.unit;
    html += "end";
    auto start = std::chrono::steady_clock::now();
    const std::string out = sanitize_html(html);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << shape.unit;
    EXPECT_NE(out.find("end"), std::string::npos) << shape.unit;
    size_t depth = 0, max_depth = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      if (out[i] != '<') continue;
      if (out[i + 1] == '/') --depth;
      else if (out.compare(i, 3, "<br") != 0 && out.compare(i, 4, "<img") != 0) max_depth = std::max(max_depth, ++depth);
    }
    EXPECT_LE(max_depth, 2 * kMaxNestingDepth) << shape.unit;
  }
}

// Inside svg and math the parser nests every start tag, even those that close their like in
// HTML: the prefilter bounds that tree too, and the text stays.
TEST(Prefilter, BoundsStartTagsNestingInForeignContent) {
  const int count = 200000;
  for (const std::string root : {"<svg>", "<math>"}) {
    for (const std::string tag : {"p", "li", "dd", "td", "tr", "option", "a", "nobr"}) {
      std::string html = root;
      for (int i = 0; i < count; ++i) html += "<" + tag + ">x";
      const std::string out = sanitize_html(html);
      EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), count) << root << tag;
      EXPECT_EQ(out.find('<'), std::string::npos) << root << tag;  // nothing foreign is kept
      EXPECT_LE(parsed_depth(prefilter_html(html)), kMaxNestingDepth + 1) << root << tag;
    }
  }
  // What closes itself does not nest, and HTML rules hold again inside integration points.
  std::string closed = "<svg>", inside = "<svg><g><foreignObject>";
  for (int i = 0; i < 1000; ++i) {
    closed += "<g/>x";
    inside += "<p>x";
  }
  EXPECT_EQ(prefilter_html(closed), closed);
  EXPECT_EQ(prefilter_html(inside), inside);
  EXPECT_EQ(parsed_depth(prefilter_html(inside)), 5u);  // root, svg, g, foreignObject, p, text
  EXPECT_EQ(prefilter_html("<math><annotation-xml ENCODING='Text/HTML' id=x><p>a<p>b"),
            "<math><annotation-xml encoding=\"text/html\"><p>a<p>b");
  std::string annotation = "<math><annotation-xml encoding=other>";
  for (int i = 0; i < 1000; ++i) annotation += "<p>x";
  EXPECT_LE(parsed_depth(prefilter_html(annotation)), kMaxNestingDepth + 1);
}

TEST(Prefilter, BoundsNestedFormattingElements) {
  const std::string formatting[] = {"b", "i", "u", "s", "em", "strong", "code", "tt", "font", "big", "small", "strike"};
  std::string html;
  for (int i = 0; i < 1000; ++i) html += "<" + formatting[i % std::size(formatting)] + ">";
  for (int i = 0; i < 100; ++i) html += "<p>x</p>";
  const std::string out = sanitize_html(html);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), 100);
  EXPECT_EQ(parsed_depth(prefilter_html(html)), kMaxFormattingDepth + 2);  // the formatting, p, text
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Old mail generators leave formatting open in every paragraph or label; the parser ends it with
// the block or reopens at most three equal ones, so every link and every bold stays, and the
// output stays near its input.
TEST(Prefilter, LegacyMarkupKeepsEveryLinkAndBold) {
  const struct {
    const char* unit;
    const char* kept;
  } shapes[] = {
      {"<p><font face=Arial><a href=\"https://e.org/\">text</a></p>", "<a href"},
      {"<div><b>Label:</div> value <a href=\"https://e.org/\">x</a>", "<a href"},
      {"<p><a href=\"https://e.org/\">unclosed link</p>", "<a href"},
      {"<p><b class=c>bold<p>", "<b>"},
      {"<table><tr><td><b>cell<i>x</i></td></tr></table>", "<i>"},
  };
  for (const auto& shape : shapes) {
    std::string html;
    for (int i = 0; i < 300; ++i) {
      std::string unit = shape.unit;
      if (const size_t c = unit.find("class=c"); c != std::string::npos) unit.insert(c + 7, std::to_string(i));
      html += unit;
    }
    const std::string out = sanitize_html(html);
    EXPECT_EQ(occurrences(out, shape.kept), 300u) << shape.unit;
    EXPECT_LE(out.size(), 3 * html.size()) << shape.unit;
    EXPECT_EQ(sanitize_html(out), out) << shape.unit;
  }
}

// An svg or math that an HTML end tag closes, or one that closes itself with many attributes, no
// longer makes what follows foreign content: the lines after it keep their breaks, links and images.
TEST(Prefilter, HtmlAfterClosedForeignContentStaysHtml) {
  std::string many_attributes = "<svg><g";
  for (int i = 0; i < 140; ++i) many_attributes += " a" + std::to_string(i) + "=1";
  many_attributes += "/></svg>";
  for (const std::string& opener : std::vector<std::string>{"<div><svg></div>", "<p><svg></p>", "<span><math></span>",
                                                            "<b>b<svg></b>", "<v><svg></m>", many_attributes}) {
    std::string html = opener;
    for (int i = 0; i < 300; ++i) html += "line<br><a href=\"https://e.org/\">link</a><img src=\"cid:x\"><b>b</b>\n";
    const std::string out = sanitize_html(html);
    EXPECT_EQ(occurrences(out, "<br>"), 300u) << opener;
    EXPECT_EQ(occurrences(out, "<a href"), 300u) << opener;
    EXPECT_EQ(occurrences(out, "<img src"), 300u) << opener;
    EXPECT_EQ(occurrences(out, "<b>"), opener == "<b>b<svg></b>" ? 301u : 300u) << opener;
  }
}

// Tags that open nothing in a fragment (html, body, frameset) and end tags that close nothing
// (below a special element, </form>, </body>) keep the parser's stack, and so the tree, bounded.
TEST(Prefilter, EndTagsThatCloseNothingKeepTheTreeBounded) {
  std::string hundreds_of_divs = "<body>";
  for (int i = 0; i < 200; ++i) hundreds_of_divs += "<div>";
  hundreds_of_divs += "</body>";
  for (const std::string unit : {std::string("<span><div></span>"), std::string("<ins><center>a</ins>"),
                                 std::string("<option><div></option>"), std::string("<rt><dir></rt>"),
                                 std::string("<x><listing></x>"), hundreds_of_divs, std::string("<html><div></html>"),
                                 std::string("<form><div></form>"),
                                 std::string("<html><body><div><div>part</body></html>")}) {
    std::string html;
    while (html.size() < 64 * 1024) html += unit;
    EXPECT_LE(parsed_depth(prefilter_html(html)), kMaxNestingDepth + 1) << unit;
    const std::string out = sanitize_html(html);
    EXPECT_EQ(sanitize_html(out), out) << unit;
  }
}

TEST(Prefilter, LeavesOrdinaryMarkupAlone) {
  const std::string html = "<table><tr><td><p>a<br>b</p></td></tr></table><ul><li>x<li>y</ul>";
  EXPECT_EQ(prefilter_html(html), html);
  EXPECT_EQ(prefilter_html("<div><div><div>x", 2), "<div><div>x");
  EXPECT_EQ(prefilter_html("a<!-- c -->b<script>s</script><title>t</title><textarea>1<2</textarea>"), "ab1&lt;2");
}

InlineImage image(std::string id, std::string type, std::string bytes) {
  return {std::move(id), std::move(type), std::move(bytes)};
}

TEST(InlineCidImages, ReplacesWholeReferencesInAttributes) {
  const std::string png = "\x89PNG";
  const std::string url = "data:image/png;base64," + base64_encode(png);
  const std::vector<InlineImage> images = {image("logo", "image/png", png)};
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"<img src=\"cid:logo\">", "<img src=\"" + url + "\">"},
      {"<img src=\"cid:logo\"><img src=\"cid:logo\">", "<img src=\"" + url + "\"><img src=\"" + url + "\">"},
      {"<img src=\"CID:logo\">", "<img src=\"CID:logo\">"},
      {"<img src=\"cid:logo10\">", "<img src=\"cid:logo10\">"},
      {"<p>see cid:logo</p>", "<p>see cid:logo</p>"},
      {"<p title=\"x\">cid:logo</p>", "<p title=\"x\">cid:logo</p>"},
      {"no references", "no references"},
  };
  for (const auto& row : rows) EXPECT_EQ(inline_cid_images(row.in, images), row.out) << row.in;
}

TEST(InlineCidImages, FindsEachImageByItsIdAmongMany) {
  std::vector<InlineImage> images = {image("dup", "image/png", "first"), image("dup", "image/png", "second")};
  std::string html, expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "p" + std::to_string(i);
    images.push_back(image(id, "image/gif", i % 2 ? id : ""));  // empty images among them
    html += "<p><img src=\"cid:" + id + "\"></p>";
    expected += "<p><img src=\"data:image/gif;base64," + base64_encode(i % 2 ? id : "") + "\"></p>";
  }
  EXPECT_EQ(inline_cid_images(html, images), expected);
  EXPECT_EQ(inline_cid_images("<img src=\"cid:dup\">", images),
            "<img src=\"data:image/png;base64," + base64_encode("first") + "\">");
}

TEST(InlineCidImages, RefusesUnsafeImagesAndCapsTheGrowth) {
  const std::string html = "<img src=\"cid:\"><img src=\"cid:a\">";
  EXPECT_EQ(inline_cid_images(html, {image("", "image/png", "x")}), html);
  EXPECT_EQ(inline_cid_images(html, {image("a", "image/png\"><script>", "x")}), html);
  EXPECT_EQ(inline_cid_images(html, {image("a", "text/html", "x")}), html);

  const std::string big(5 * 1024 * 1024, 'x');
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "<img src=\"cid:a\">";
  const std::string out = inline_cid_images(many, {image("a", "image/png", big)});
  EXPECT_LE(out.size(), many.size() + kMaxInlinedBytes);
  EXPECT_NE(out.find("data:image/png;base64,"), std::string::npos);
  EXPECT_NE(out.find("cid:a"), std::string::npos);  // the rest stay references
}

TEST(MakeSnippet, DropsMarkupAndJoinsSpace) {
  EXPECT_EQ(make_snippet("<p>Hello\n\n  world</p>", 160), "Hello world");
  EXPECT_EQ(make_snippet("<p>Hello\n\n  world</p>", 3), "Hel");
  EXPECT_EQ(make_snippet("<br><hr/>", 160), "");
  EXPECT_EQ(make_snippet("  a \xE2\x80\x83 b  ", 160), "a b");
  EXPECT_EQ(make_snippet("&amp; x", 160), "&amp; x");
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";
  EXPECT_EQ(make_snippet(cyrillic, 160).size(), 160u * 2);
}

}  // namespace
}  // namespace astel::html
