#include "core/reading/search_query.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <utf8.h>

#include "util/text.h"
#include "util/utf8.h"

namespace astel {
namespace {

// The text after `prefix` when the word starts with it (as typed).
std::optional<std::string_view> after_prefix(std::string_view word, std::string_view prefix) {
  if (!word.starts_with(prefix)) return std::nullopt;
  return word.substr(prefix.size());
}

// The value of a "prefix:value" word with at least one character of value.
std::optional<std::string_view> valued(std::string_view word, std::string_view prefix) {
  auto v = after_prefix(word, prefix);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// 1 to `max` ASCII digits at the front of text, consumed.
std::optional<int> take_number(std::string_view& text, size_t max) {
  size_t n = 0;
  int value = 0;
  while (n < text.size() && n < max && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool take_hyphen(std::string_view& text) {
  if (text.empty() || text.front() != '-') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::vector<std::string> search_words(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  std::replace(valid.begin(), valid.end(), '\0', ' ');  // FTS5 would end the expression at a NUL
  std::vector<std::string> words;
  for (auto w : split_whitespace(valid)) words.emplace_back(w);
  return words;
}

std::string fts_quote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<int64_t> parse_search_date(std::string_view value) {
  auto year = take_number(value, 4);
  if (!year || !take_hyphen(value)) return std::nullopt;
  auto month = take_number(value, 2);
  if (!month || !take_hyphen(value)) return std::nullopt;
  auto day = take_number(value, 2);
  if (!day || !value.empty()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return int64_t{sys_days(date).time_since_epoch().count()} * 86400;
}

PayloadResult<SearchQuery> parse_search_query(std::string_view text) {
  auto too_long = [] {
    return tl::unexpected(error_payload_with_message(
        "INVALID", fmt::format("Слишком длинный запрос: не больше {} символов", kMaxSearchQueryChars)));
  };
  // A character takes at most four bytes: far longer text is refused before it is read.
  if (text.size() > 4 * kMaxSearchQueryChars) return too_long();
  const std::string valid = to_valid_utf8(text);  // an invalid sequence counts as one character
  if (utf8::unchecked::distance(valid.begin(), valid.end()) > static_cast<ptrdiff_t>(kMaxSearchQueryChars))
    return too_long();
  const std::vector<std::string> words = search_words(valid);
  if (words.size() > kMaxSearchQueryWords) {
    return tl::unexpected(error_payload_with_message(
        "INVALID", fmt::format("Слишком много слов в запросе: не больше {}", kMaxSearchQueryWords)));
  }
  SearchQuery q;
  std::string fts;
  std::vector<std::string> terms;
  auto add_term = [&](std::string term) {
    // A repeated term narrows nothing, yet FTS5 ranks every matching row over each copy.
    if (std::find(terms.begin(), terms.end(), term) != terms.end()) return;
    if (!fts.empty()) fts += ' ';
    fts += term;
    terms.push_back(std::move(term));
  };
  for (const std::string& word : words) {
    if (auto v = valued(word, "from:")) {
      // A column set, not "(from_addr:Q OR from_name:Q)": FTS5 joins only phrases by a space, so a
      // parenthesised group beside another term would be a syntax error.
      add_term("{from_addr from_name}:" + fts_quote(*v));
    } else if (auto v = valued(word, "to:")) {
      add_term("to_addrs:" + fts_quote(*v));
    } else if (auto v = valued(word, "subject:")) {
      add_term("subject:" + fts_quote(*v));
    } else if (const std::string lower = to_lower(word); lower == "has:attachment" || lower == "has:attachments") {
      q.has_attachments = true;
    } else if (utf8::unchecked::distance(word.begin(), word.end()) < 3) {
      add_term(fts_quote(word));
    } else if (auto v = valued(word, "in:")) {
      q.folder = std::string(*v);
    } else if (auto v = after_prefix(word, "before:")) {
      q.before = parse_search_date(*v);
    } else if (auto v = after_prefix(word, "after:")) {
      q.after = parse_search_date(*v);
    } else {
      add_term(fts_quote(word));
    }
  }
  if (!fts.empty()) q.fts = std::move(fts);
  return q;
}

}  // namespace astel
