// The plain excerpt of a text or of HTML: markup dropped, blocks and cells set apart, inline tags joined.
#include <cstddef>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "util/snippet.h"

namespace astel {
namespace {

struct SnippetCase {
  std::string text;
  std::size_t limit;
  std::string snippet;
};

void PrintTo(const SnippetCase& c, std::ostream* os) { *os << c.text << " (" << c.limit << ")"; }

class MakeSnippet : public ::testing::TestWithParam<SnippetCase> {};

TEST_P(MakeSnippet, Excerpts) {
  EXPECT_EQ(make_snippet(GetParam().text, GetParam().limit), GetParam().snippet) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeSnippet,
    ::testing::Values(
        SnippetCase{"<h1>Лучшее за неделю</h1><p>Десять статей</p><table><tr><td>Цена</td><td>Скидка</td></tr></table>",
                    160, "Лучшее за неделю Десять статей Цена Скидка"},
        SnippetCase{"one<br>two<BR/>three<hr>four<li>five</li><DIV class=\"x\">six", 160, "one two three four five six"},
        SnippetCase{"<td>a</td><th>b</th>", 160, "a b"},
        SnippetCase{"foo<b>bar</b> <span>x</span><a href=\"y\">z</a>", 160, "foobar xz"},
        SnippetCase{"a<preview>b<td-x>c", 160, "abc"},
        // Tags are no characters of the excerpt: the limit counts the text's own.
        SnippetCase{"<p>ab</p><p>cd</p>", 3, "ab c"},
        SnippetCase{"<p>ab</p><p>", 2, "ab"},
        SnippetCase{"a<p>b<p unclosed", 160, "a b"},
        SnippetCase{"a>b", 160, "ab"},
        SnippetCase{"\xFF" "a", 160, "\xEF\xBF\xBD" "a"}));

}  // namespace
}  // namespace astel
