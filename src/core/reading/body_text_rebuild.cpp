#include "core/reading/body_text_rebuild.h"

#include <algorithm>
#include <string_view>

#include "core/html/html_text.h"
#include "util/ascii.h"
#include "util/html_tags.h"
#include "util/try.h"

namespace astel {
namespace {

// Bodies with their images inlined can be megabytes each; a batch holds the lock for one step.
constexpr std::size_t kBatch = 64;

// The old and the new rules differ only at these tags. A plain-only message's HTML has br tags alone.
bool has_block_or_cell_tags(std::string_view html) {
  for (size_t open = html.find('<'); open != std::string_view::npos; open = html.find('<', open)) {
    const size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) return false;
    const TagText tag = read_tag(html.substr(open + 1, close - open - 1));
    if (word_break_of(tag.name) != WordBreak::kNone && !ascii_iequals(tag.name, "br")) return true;
    open = close + 1;
  }
  return false;
}

// The white space that separates words in a text made from HTML.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string without_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_blank(c)) out += c;
  }
  return out;
}

size_t common_suffix(std::string_view a, std::string_view b) {
  const size_t shorter = std::min(a.size(), b.size());
  size_t n = 0;
  while (n < shorter && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// Where the last `count` non-blank bytes of the text begin.
size_t start_of_last(std::string_view text, size_t count) {
  size_t i = text.size();
  while (i > 0 && count > 0) {
    if (!is_blank(text[--i])) --count;
  }
  return i;
}

}  // namespace

std::optional<std::string> retext_listed_body(const ListedBody& body) {
  if (!body.text_plain || !body.html_sanitized || !has_block_or_cell_tags(*body.html_sanitized)) return std::nullopt;
  std::string fresh = html::html_to_text(*body.html_sanitized);
  // A text made from this HTML differs from the fresh one in white space, and at the start: it came
  // from the raw HTML, which kept the words of style elements in the body and dropped the head, where
  // the sanitised HTML dropped the styles and kept the title's words. So most of the shorter one,
  // without blanks, ends the other; a text of the sender's own does not.
  const std::string stored_words = without_blanks(*body.text_plain);
  const std::string fresh_words = without_blanks(fresh);
  const size_t common = common_suffix(stored_words, fresh_words);
  const size_t shorter = std::min(stored_words.size(), fresh_words.size());
  if (shorter == 0 || common * 2 < shorter) return std::nullopt;
  // Words before all of the stored ones are the head's, which a message opened now leaves out too.
  if (common == stored_words.size()) fresh.erase(0, start_of_last(fresh, common));
  if (fresh == *body.text_plain) return std::nullopt;
  return fresh;
}

Result<std::size_t> rebuild_body_texts(Database& db) {
  std::size_t total = 0;
  while (true) {
    const std::size_t taken = ASTEL_TRY(rewrite_listed_bodies(db, kBatch, retext_listed_body));
    if (taken == 0) return total;
    total += taken;
  }
}

}  // namespace astel
