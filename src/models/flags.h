// Flag names of the messages.flags column (a compact JSON array of lower-case names) and the three
// that the server keeps too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace astel {

// The IMAP flag of a mirrored name: "seen" \Seen, "flagged" \Flagged, "answered" \Answered (exact,
// case-sensitive); none for every other name, which stays local.
std::optional<std::string_view> mirrored_imap_flag(std::string_view name);

// The names of a stored flags text. NULL, and text that is not a JSON array of texts, read as none.
std::vector<std::string> parse_flags(const std::optional<std::string>& text);

}  // namespace astel
