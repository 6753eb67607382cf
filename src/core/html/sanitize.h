// Message HTML made safe to show: only an allow-list of elements, attributes and URL schemes
// survives, every link is marked untrusted.
#pragma once

#include <string>
#include <string_view>

namespace astel::html {

// Never fails; any input yields HTML without script, event handlers, styles, forms, frames or
// foreign (SVG, MathML) elements. Remote image addresses stay, as http(s)://host/... The output parses to
// the very tree it writes, so sanitising it again returns it unchanged.
std::string sanitize_html(std::string_view html);

}  // namespace astel::html
