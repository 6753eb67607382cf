// How the tags of HTML separate the words of the text around them, and which elements show none of
// theirs, for the HTML a message keeps and the texts made from it (its text, snippet and search text).
#pragma once

#include <cstddef>
#include <string_view>

namespace astel {

// A tag as written between "<" and ">".
struct TagText {
  std::string_view name;  // empty when it names no element ("<!DOCTYPE html>", "< b", "<a-b>")
  bool end = false;       // "</name"
  std::string_view rest;  // what follows the name: attributes, a closing slash
};

TagText read_tag(std::string_view inside);

// Where the end tag "</name" (followed by white space, '/' or '>', ASCII case ignored) first
// stands in html from `from` on, or npos. name is lower case.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name);

enum class WordBreak {
  kNone,  // inline: the words on both sides join ("foo<b>bar</b>" is one word)
  kLine,  // a block's start or end tag, or br: ends a line
  kCell,  // a table cell's start or end tag: ends the cell
};

// By element name, ASCII case ignored; any name not listed is inline.
WordBreak word_break_of(std::string_view name);

// Whether a browser never shows the element's content: script, style, title, template, the
// fallback of iframe, noembed and noframes, and inside an svg also desc and metadata. ASCII case
// ignored.
bool hides_content(std::string_view name, bool in_svg);

}  // namespace astel
