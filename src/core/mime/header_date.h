// The Date header as UTC Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace astel::mime {

// The RFC 5322 form ("Tue, 15 Dec 2026 10:20:00 +0300", weekday, seconds and a trailing comment
// optional) is read here; anything else goes to GMime's lenient reader, which is several times
// slower. Absent when neither can read a date.
std::optional<int64_t> header_date_seconds(std::string_view value);

}  // namespace astel::mime
