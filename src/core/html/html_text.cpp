#include "core/html/html_text.h"

#include <cstdint>

#include "core/html/html_entities.h"
#include "util/ascii.h"
#include "util/html_tags.h"
#include "util/utf8.h"

namespace astel::html {
namespace {

bool is_split_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the character reference at s[i] == '&'. On success appends its text to out and
// returns the position after it; a reference HTML does not know returns i (left as written).
size_t decode_reference(std::string_view s, size_t i, std::string& out) {
  const size_t n = s.size();
  size_t j = i + 1;
  if (j < n && s[j] == '#') {
    ++j;
    const bool hex = j < n && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const size_t digits = j;
    uint32_t value = 0;
    bool too_big = false;
    while (j < n && (hex ? ascii_hex_value(s[j]) >= 0 : is_ascii_digit(s[j]))) {
      if (!too_big) {
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(hex ? ascii_hex_value(s[j]) : s[j] - '0');
        if (value > 0x10FFFF) too_big = true;
      }
      ++j;
    }
    if (j == digits) return i;
    if (j < n && s[j] == ';') ++j;
    if (too_big || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    append_utf8(out, windows_1252_of_c1(value));  // as HTML reads a reference to a C1 control
    return j;
  }
  // The longest name is 31 characters before its ";".
  size_t k = j;
  while (k < n && k - j < 32 && is_ascii_alnum(s[k])) ++k;
  if (k == j) return i;
  if (k < n && s[k] == ';') {
    std::string name(s.substr(j, k - j + 1));
    if (auto text = lookup_html_entity(name)) {
      out += *text;
      return k + 1;
    }
  }
  // Legacy names also match without ";" and as a prefix ("&copy2024"); they are 2 to 6 long.
  for (size_t len = std::min<size_t>(k - j, 6); len >= 2; --len) {
    if (auto text = lookup_html_entity(s.substr(j, len))) {
      out += *text;
      return j + len;
    }
  }
  return i;
}

// Where an element whose content is not shown ends, from just after its start tag: after its end
// tag, or at the end of the html. Raw-text elements end at the first end tag; the others may nest
// (inside a template or an svg's desc the parser reads HTML, where a "/>" closes nothing), and an
// svg's end where the svg ends.
size_t hidden_end(std::string_view html, size_t from, const std::string& name, bool raw_text, bool in_svg) {
  if (raw_text) {
    const size_t close = find_end_tag(html, from, name);
    const size_t gt = close == std::string_view::npos ? close : html.find('>', close);
    return gt == std::string_view::npos ? html.size() : gt + 1;
  }
  size_t depth = 1;
  for (size_t lt = html.find('<', from); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    const size_t gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    const TagText tag = read_tag(html.substr(lt + 1, gt - lt - 1));
    if (in_svg && tag.end && ascii_iequals(tag.name, "svg")) return lt;
    if (ascii_iequals(tag.name, name)) {
      if (tag.end && --depth == 0) return gt + 1;
      if (!tag.end) ++depth;
    }
    lt = gt;
  }
  return html.size();
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  bool pending_space = false;
  size_t svg_depth = 0;
  // The head's content yields nothing up to its end tag or a body start tag; a head that ends
  // neither way is taken for none, as the sanitiser takes it: the walk goes back once.
  constexpr size_t kNoHead = std::string_view::npos;
  size_t head_content = kNoHead;
  bool heads_end = true;
  std::string decoded;

  auto emit_word = [&](std::string_view piece) {
    if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
    pending_space = false;
    out += piece;
  };
  auto emit_line_feed = [&] {
    out += '\n';
    pending_space = false;
  };
  // Nested blocks end one line, not one each.
  auto end_line = [&] {
    if (!out.empty() && out.back() != '\n') out += '\n';
    pending_space = false;
  };

  const size_t n = html.size();
  size_t i = 0;
  while (true) {
    while (i < n) {
      const bool in_head = head_content != kNoHead;
      const char c = html[i];
      if (c == '<') {
        if (html.compare(i, 4, "<!--") == 0) {
          size_t e = html.find("-->", i + 4);
          i = e == std::string_view::npos ? n : e + 3;
          continue;
        }
        size_t e = html.find('>', i + 1);
        const size_t tag_end = e == std::string_view::npos ? n : e;
        const TagText tag = read_tag(html.substr(i + 1, tag_end - i - 1));
        i = e == std::string_view::npos ? n : e + 1;

        const bool in_svg = svg_depth > 0;
        if (!tag.end && hides_content(tag.name, in_svg)) {
          // The raw-text ones run to their end tag, as the sanitiser reads them, except in an svg,
          // where "/>" closes any element.
          const std::string name = ascii_lower(tag.name);
          const bool raw_text = name != "template" && name != "desc" && name != "metadata";
          if (!(in_svg && tag.rest.ends_with('/'))) i = hidden_end(html, i, name, raw_text, in_svg);
          continue;
        }
        if (in_head) {
          if (tag.end ? ascii_iequals(tag.name, "head") : ascii_iequals(tag.name, "body")) head_content = kNoHead;
          continue;
        }
        if (!tag.end && ascii_iequals(tag.name, "head") && heads_end) {
          head_content = i;
        } else if (ascii_iequals(tag.name, "svg")) {
          if (!tag.end && !tag.rest.ends_with('/')) ++svg_depth;
          else if (tag.end && svg_depth > 0) --svg_depth;
        } else if ((!tag.end && ascii_iequals(tag.name, "br")) || (tag.end && ascii_iequals(tag.name, "p"))) {
          emit_line_feed();  // each one, so two br tags leave an empty line
        } else {
          switch (word_break_of(tag.name)) {
            case WordBreak::kLine: end_line(); break;
            case WordBreak::kCell: pending_space = true; break;
            case WordBreak::kNone: break;
          }
        }
        continue;
      }
      if (in_head) {
        size_t next = html.find('<', i);
        i = next == std::string_view::npos ? n : next;
        continue;
      }
      if (is_split_space(c)) {
        pending_space = true;
        ++i;
        continue;
      }
      if (c == '&') {
        decoded.clear();
        size_t after = decode_reference(html, i, decoded);
        if (after == i) {
          emit_word("&");
          ++i;
        } else {
          emit_word(decoded);
          i = after;
        }
        continue;
      }
      size_t j = i;
      while (j < n && !is_split_space(html[j]) && html[j] != '<' && html[j] != '&') ++j;
      emit_word(html.substr(i, j - i));
      i = j;
    }
    if (head_content == kNoHead) break;
    i = head_content;
    head_content = kNoHead;
    heads_end = false;
  }
  return out;
}

std::string text_to_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 32);
  out += "<html><body>";
  for (char c : text) {
    switch (c) {
      case '\r': break;
      case '\n': out += "<br/>"; break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  out += "</body></html>";
  return out;
}

}  // namespace astel::html
