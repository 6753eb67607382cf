// A linear pass over the tag stream before the HTML parser sees it. gumbo slows down sharply with
// nesting depth, so a model of its open elements (open_elements.h) follows every tag, and start
// tags that would nest deeper than a bound are dropped (their text stays), as are attributes past
// a bound per tag and tags the parser ignores. Formatting that a block closes is ended before the
// block's end, so that no block reopens what earlier ones left open. The pass also settles the
// tokenizer states in which our tag reading and the parser's could disagree: comments, bogus
// comments and CDATA are removed, the raw-text elements a browser never shows (script, style,
// title, iframe, noembed, noframes) removed with their content, and the contents of the others
// (textarea, xmp, noscript, plaintext) become escaped text without the element; select and
// template go. A head goes with its content up to where a browser ends it, and a numeric character
// reference past U+10FFFF becomes U+FFFD's, which gumbo does not do past 2^31.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace astel::html {

inline constexpr std::size_t kMaxNestingDepth = 256;
inline constexpr std::size_t kMaxAttributesPerTag = 128;
// The parser walks its list of formatting elements on every formatting start tag: past this many
// after the last marker a formatting start tag goes (its text stays).
inline constexpr std::size_t kMaxFormattingDepth = 64;

std::string prefilter_html(std::string_view html, std::size_t max_depth = kMaxNestingDepth);

// Where the tag that starts at html[lt] ("<" and a letter, or "</" and a letter) ends: the index of
// its closing ">", read as the HTML tokenizer reads it (a quoted attribute value may hold ">"), or
// npos when the text ends first.
std::size_t tag_close(std::string_view html, std::size_t lt);

// Whether a start tag of this element (lower-case name) ends a head: any element the parser knows
// that a head cannot hold.
bool ends_head(std::string_view name);

}  // namespace astel::html
