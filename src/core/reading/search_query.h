// The query language of the search box: words split at Unicode white space, read by prefix
// (from:, to:, subject:, has:attachment, in:, before:, after:) into a SearchQuery. Every text
// term reaches FTS5 as one quoted phrase, so nothing typed acts as FTS5 syntax or SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "storage/search.h"

namespace astel {

// The words of a query: split at runs of White_Space (NUL counts as a separator too), invalid
// UTF-8 repaired first. Shared with the server search's keys.
std::vector<std::string> search_words(std::string_view text);

// The most the search box takes; past either bound a query is refused before it reaches SQLite.
// Any longer and an in: value outgrows SQLite's LIKE pattern limit, and FTS5's ranking of a row
// grows with the square of the terms, so a pasted page would hold the database for seconds.
inline constexpr size_t kMaxSearchQueryChars = 500;
inline constexpr size_t kMaxSearchQueryWords = 20;

// INVALID, with a text naming the bound, for a query past one. A text term typed twice is kept
// once; account_id and folder_id are left absent for the caller.
PayloadResult<SearchQuery> parse_search_query(std::string_view text);

// One FTS5 phrase: every double quote doubled, the whole in double quotes.
std::string fts_quote(std::string_view word);

// "YYYY-MM-DD": a year of 1 to 4 digits (no sign), a month and a day of 1 or 2 digits, a real
// day of the proleptic Gregorian calendar; the Unix time of that day's 00:00 UTC. Anything else,
// trailing text included, gives none.
std::optional<int64_t> parse_search_date(std::string_view value);

}  // namespace astel
