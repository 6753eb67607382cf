#include "core/html/html_text.h"

#include <cstdint>

#include <gumbo.h>

#include "core/html/html_entities.h"
#include "core/html/prefilter.h"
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
    size_t close = find_end_tag(html, from, name);
    // In an svg a title or style is an element like any other: the svg's end ends it too.
    if (const size_t svg_end = in_svg ? find_end_tag(html, from, "svg") : std::string_view::npos; svg_end < close)
      return svg_end;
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
  // The head's content yields nothing up to what ends a head in a browser, as the sanitiser reads
  // it: its end tag, the body, an element a head cannot hold, or text outside elements of unknown
  // names (an office xml island). A head start tag once the body has begun is nothing.
  bool in_head = false;
  bool body_begun = false;
  size_t unknown_in_head = 0;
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
  {
    while (i < n) {
      const char c = html[i];
      if (c == '<') {
        if (html.compare(i, 4, "<!--") == 0) {
          size_t e = html.find("-->", i + 4);
          i = e == std::string_view::npos ? n : e + 3;
          continue;
        }
        const bool element_tag = i + 2 < n && (is_ascii_alpha(html[i + 1]) || (html[i + 1] == '/' && is_ascii_alpha(html[i + 2])));
        size_t e = element_tag ? tag_close(html, i) : html.find('>', i + 1);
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
        const std::string name = ascii_lower(tag.name);
        if (in_head) {
          const bool ends = tag.end ? (name == "head" || name == "body" || name == "html" || name == "br")
                                    : (name == "body" || ends_head(name));
          if (!ends) {
            if (!name.empty() && gumbo_tag_enum(name.c_str()) == GUMBO_TAG_UNKNOWN && !tag.rest.ends_with('/')) {
              if (!tag.end) ++unknown_in_head;
              else if (unknown_in_head > 0) --unknown_in_head;
            }
            continue;
          }
          in_head = false;
          if (name == "head" || name == "body") continue;
        }
        if (!tag.end && !name.empty() && name != "html" && name != "body" && name != "head") body_begun = true;
        if (!tag.end && name == "head") {
          in_head = !body_begun;
          unknown_in_head = 0;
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
        const size_t stop = next == std::string_view::npos ? n : next;
        const std::string_view text = html.substr(i, stop - i);
        if (text.find_first_not_of(" \t\r\n\f") == std::string_view::npos || unknown_in_head > 0) {
          i = stop;
          continue;
        }
        in_head = false;  // text ends the head and shows
      }
      if (!is_split_space(c)) body_begun = true;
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
