// Unicode-aware trimming and lower-casing of UTF-8 text (addresses, names).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace astel {

// Drops leading and trailing characters with the Unicode White_Space property.
std::string_view trim_whitespace(std::string_view text);

// The pieces between runs of White_Space characters; none for blank text. An invalid UTF-8
// sequence is never white space, so it stays inside its piece.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Full Unicode lower-case mapping (root locale). Invalid UTF-8 is repaired first.
std::string to_lower(std::string_view text);

// trim_whitespace, then to_lower: the stored form of an e-mail address.
std::string normalize_address(std::string_view text);

// ё as е and Ё as Е. Russian writes either for the same word, and the search tokenizer folds only
// Latin diacritics, so the search rows and the query terms both take this form.
std::string fold_yo(std::string_view text);

}  // namespace astel
