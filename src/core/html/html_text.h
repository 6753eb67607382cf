// The two conversions between plain text and HTML that decide what a message stores when it
// lacks one of the two alternatives.
#pragma once

#include <string>
#include <string_view>

namespace astel::html {

// Words of the HTML without its markup: comments, the head and what a browser never shows (script,
// style, title, template, ...) yield nothing; each br tag and p end tag yields a line feed, other
// block tags end the line, table cells are set apart by a space, and inline tags join the words
// around them. Character references are decoded.
std::string html_to_text(std::string_view html);

// "<html><body>" + text with CR removed, LF as "<br/>" and "<" as "&lt;" + "</body></html>".
std::string text_to_html(std::string_view text);

}  // namespace astel::html
