// GMime's reading of a Date value, which our own reader must match: unix seconds, or nothing when
// GMime cannot read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "core/mime/gmime_init.h"

namespace astel::test {

inline std::optional<int64_t> gmime_date_seconds(const std::string& value) {
  mime::ensure_gmime_initialized();
  GDateTime* dt = g_mime_utils_header_decode_date(value.c_str());
  if (!dt) return std::nullopt;
  const int64_t seconds = g_date_time_to_unix(dt);
  g_date_time_unref(dt);
  return seconds;
}

// The value as GMime reads a date right: each comment, fold or run of white space one space, none
// next to a colon (GMime misreads "09(c): 55"), nothing at either end.
inline std::string plain_date(std::string_view value) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '(') {
      for (int depth = 0; i < value.size(); ++i) {
        if (value[i] == '\\') ++i;
        else if (value[i] == '(') ++depth;
        else if (value[i] == ')' && --depth == 0) break;
      }
      space = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
    } else {
      if (space && !out.empty() && out.back() != ':' && c != ':') out.push_back(' ');
      space = false;
      out.push_back(c);
    }
  }
  return out;
}

// A year 1900-1968, which GMime does not read, is read 400 years on and brought back: the
// calendar repeats every 400 years (146097 days, whole weeks). Returns the shift in seconds.
inline int64_t move_early_year(std::string& plain) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  for (size_t at = 0; (at = plain.find(' ', at)) != std::string::npos; ++at) {
    if (at < 3 || at + 5 > plain.size() || (at + 5 < plain.size() && plain[at + 5] != ' ')) continue;
    std::string month = plain.substr(at - 3, 3);
    for (char& ch : month) ch = static_cast<char>(g_ascii_tolower(ch));
    bool is_month = false;
    for (const char* m : kMonths) is_month = is_month || month == m;
    const std::string year = plain.substr(at + 1, 4);
    if (!is_month || year.find_first_not_of("0123456789") != std::string::npos) continue;
    const int y = std::stoi(year);
    if (y < 1900 || y > 1968) return 0;
    plain.replace(at + 1, 4, std::to_string(y + 400));
    return int64_t{146097} * 86400;
  }
  return 0;
}

// Whether our reader's date for a value is GMime's reading: of the value as written or, where
// GMime misreads comments, folding or an early year, of its plain form.
inline bool agrees_with_gmime(std::optional<int64_t> ours, const std::string& value) {
  if (ours == gmime_date_seconds(value)) return true;
  std::string plain = plain_date(value);
  const int64_t shift = move_early_year(plain);
  const auto theirs = gmime_date_seconds(plain);
  return ours && theirs && *ours == *theirs - shift;
}

}  // namespace astel::test
