// Where a message's header block begins. Real mail puts a UTF-8 byte-order mark, lines of only
// white space, or white space before the first field's name ahead of its header; other readers
// skip them, and so do the parse of a whole message and the header records of the sync.
#pragma once

#include <cstddef>
#include <string_view>

namespace astel::mime {

// A line that starts a header field: a name of printable characters up to a colon, white space
// allowed before the colon (the obsolete syntax of RFC 5322 section 4.5). The line is not empty.
bool is_field_line(std::string_view line);

// The offset of the first field's name past a byte-order mark, lines of only spaces and tabs and
// the white space before the name; of the empty line that ends an empty header past the same.
// 0 when something else follows (a body without header stays whole). An empty line is never
// skipped: it ends the header. Reads no further than the first line that is not blank.
std::size_t header_start(std::string_view raw);

}  // namespace astel::mime
