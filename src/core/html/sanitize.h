// Message HTML made safe to show: only an allow-list of elements, attributes and URL schemes
// survives, every link is marked untrusted.
#pragma once

#include <string>
#include <string_view>

namespace astel::html {

// Never fails; any input yields HTML without script, event handlers, styles, forms, frames or
// foreign (SVG, MathML) elements, and without the text a browser never shows (the head, title,
// template, the fallback of iframe, noembed and noframes); a dropped block leaves line feeds.
// Remote image addresses stay, as http(s)://host/... The output is valid UTF-8 and parses to the
// very tree it writes, so sanitising it again returns it unchanged.
std::string sanitize_html(std::string_view html);

}  // namespace astel::html
