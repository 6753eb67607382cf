// How the tags of HTML separate the words of the text around them, for the texts made from HTML
// (a message's text, its snippet and search text).
#pragma once

#include <string_view>

namespace astel {

// A tag as written between "<" and ">".
struct TagText {
  std::string_view name;  // empty when it names no element ("<!DOCTYPE html>", "< b", "<a-b>")
  bool end = false;       // "</name"
  std::string_view rest;  // what follows the name: attributes, a closing slash
};

TagText read_tag(std::string_view inside);

enum class WordBreak {
  kNone,  // inline: the words on both sides join ("foo<b>bar</b>" is one word)
  kLine,  // a block's start or end tag, or br: ends a line
  kCell,  // a table cell's start or end tag: ends the cell
};

// By element name, ASCII case ignored; any name not listed is inline.
WordBreak word_break_of(std::string_view name);

}  // namespace astel
