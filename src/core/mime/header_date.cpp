#include "core/mime/header_date.h"

#include <array>
#include <chrono>
#include <string>

#include <gmime/gmime.h>

#include "core/mime/gmime_init.h"
#include "util/ascii.h"

namespace astel::mime {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Comments and folding white space (RFC 5322 §3.2.2), where the grammar allows them; true when
  // there were any. Only a true fold (CRLF then a blank) counts: GMime reads a bare CR or LF by
  // where the break falls, and such a value is left to it. An unclosed comment is not taken.
  bool cfws() {
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        ++i_;
      } else if (c == '\r' && i_ + 2 < s_.size() && s_[i_ + 1] == '\n' && (s_[i_ + 2] == ' ' || s_[i_ + 2] == '\t')) {
        i_ += 3;
      } else if (c != '(' || !comment()) {
        break;
      }
    }
    return i_ > start;
  }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Exactly min..max digits.
  std::optional<int> number(size_t min, size_t max) {
    size_t start = i_;
    int v = 0;
    while (i_ < s_.size() && i_ - start < max && is_ascii_digit(s_[i_])) v = v * 10 + (s_[i_++] - '0');
    if (i_ - start < min || at_digit()) return std::nullopt;
    return v;
  }
  template <size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    if (i_ + 3 > s_.size()) return std::nullopt;
    for (size_t k = 0; k < N; ++k) {
      if (ascii_iequals(s_.substr(i_, 3), names[k])) {
        i_ += 3;
        return static_cast<unsigned>(k);
      }
    }
    return std::nullopt;
  }
  bool at_digit() const { return i_ < s_.size() && is_ascii_digit(s_[i_]); }
  bool at_end() const { return i_ == s_.size(); }

 private:
  // A comment at i_, nested ones and quoted pairs within; false, i_ unmoved, when it does not close.
  bool comment() {
    int depth = 0;
    for (size_t j = i_; j < s_.size(); ++j) {
      if (s_[j] == '\\') ++j;
      else if (s_[j] == '(') ++depth;
      else if (s_[j] == ')' && --depth == 0) {
        i_ = j + 1;
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// date-time of RFC 5322 §3.3 with the comments and white space of its obsolete syntax (§4.3),
// such as "Fri, 21 Nov 1997 09(comment):   55  :  06 -0600". The fields must be set apart by
// white space or a comment: GMime reads run-together fields ("02Apr") otherwise.
std::optional<int64_t> read_rfc5322(std::string_view value) {
  Cursor c(value);
  c.cfws();
  if (!c.at_digit()) {
    if (!c.name(kWeekdays)) return std::nullopt;
    c.cfws();
    if (!c.take(',')) return std::nullopt;
    c.cfws();
  }
  auto day = c.number(1, 2);
  if (!day || !c.cfws()) return std::nullopt;
  auto month = c.name(kMonths);
  if (!month || !c.cfws()) return std::nullopt;
  auto year = c.number(4, 4);
  if (!year || !c.cfws()) return std::nullopt;
  auto hour = c.number(2, 2);
  c.cfws();
  if (!hour || !c.take(':')) return std::nullopt;
  c.cfws();
  auto minute = c.number(2, 2);
  std::optional<int> second = 0;
  bool gap = c.cfws();
  if (c.take(':')) {
    c.cfws();
    second = c.number(2, 2);
    gap = c.cfws();
  }
  if (!gap) return std::nullopt;
  const bool east = c.take('+');
  if (!east && !c.take('-')) return std::nullopt;
  auto zone = c.number(4, 4);
  c.cfws();
  if (!minute || !second || !zone || !c.at_end()) return std::nullopt;
  // A year before 1970 is a date like any other; before 1900 it is left to GMime.
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month + 1),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (*year < 1900 || !date.ok() || *hour > 23 || *minute > 59 || *second > 59 || *zone / 100 > 23 ||
      *zone % 100 > 59)
    return std::nullopt;  // left to GMime, which decides what such a date means
  const int64_t offset = (*zone / 100 * 3600 + *zone % 100 * 60) * (east ? 1 : -1);
  return int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * 86400 + *hour * 3600 + *minute * 60 +
         *second - offset;
}

}  // namespace

std::optional<int64_t> header_date_seconds(std::string_view value) {
  if (auto seconds = read_rfc5322(value)) return seconds;
  ensure_gmime_initialized();
  const std::string text(value);
  GDateTime* dt = g_mime_utils_header_decode_date(text.c_str());
  if (!dt) return std::nullopt;
  const int64_t seconds = g_date_time_to_unix(dt);
  g_date_time_unref(dt);
  return seconds;
}

}  // namespace astel::mime
