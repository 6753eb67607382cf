// The Date header as UTC Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace astel::mime {

// The RFC 5322 form ("Tue, 15 Dec 2026 10:20:00 +0300", weekday and seconds optional, comments
// and folding white space where the grammar allows them, years from 1900) is read here; anything
// else goes to GMime's lenient reader, which is several times slower and misreads comments inside
// the time. Absent when neither can read a date.
std::optional<int64_t> header_date_seconds(std::string_view value);

}  // namespace astel::mime
