// A plain excerpt of a text: markup dropped, white space runs joined to single spaces, and the
// words on either side of a block or table-cell tag set apart by a space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace astel {

// At most limit characters (Unicode scalar values) are taken before white space is joined, so
// the result may be shorter. Character references are not decoded.
std::string make_snippet(std::string_view text, std::size_t limit);

}  // namespace astel
