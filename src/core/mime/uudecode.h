// uuencoded content (Content-Transfer-Encoding x-uuencode) read as uudecode reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace astel::mime {

// The bytes between the "begin" line and the "end" line (or a line of length zero, or the end of
// the text). Each line gives as many bytes as its first character says: characters it lacks count
// as zero, ones past that are padding and ignored, and space and backquote both stand for zero.
// A line gives at most 63 bytes, so the content is at most 63 bytes a line of the text. Absent when
// no line starts with "begin ". Linear in the text's length.
std::optional<std::string> uudecode(std::string_view text);

}  // namespace astel::mime
