#include "core/html/html_text.h"

#include <cstdint>

#include "core/html/html_entities.h"
#include "util/ascii.h"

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
    append_utf8(out, value);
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

bool only_blanks_and_slash(std::string_view rest) {
  bool slash = false;
  for (char c : rest) {
    if (is_split_space(c)) continue;
    if (c == '/' && !slash) {
      slash = true;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  bool pending_space = false;
  bool in_head = false;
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

  const size_t n = html.size();
  size_t i = 0;
  while (i < n) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        size_t e = html.find("-->", i + 4);
        i = e == std::string_view::npos ? n : e + 3;
        continue;
      }
      size_t e = html.find('>', i + 1);
      const size_t tag_end = e == std::string_view::npos ? n : e;
      std::string_view tag = html.substr(i + 1, tag_end - i - 1);
      i = e == std::string_view::npos ? n : e + 1;

      const bool end_tag = !tag.empty() && tag[0] == '/';
      if (end_tag) tag.remove_prefix(1);
      size_t k = 0;
      while (k < tag.size() && is_ascii_alnum(tag[k])) ++k;
      std::string_view name = tag.substr(0, k);
      std::string_view rest = tag.substr(k);
      if (!rest.empty() && !is_split_space(rest[0]) && rest[0] != '/') name = {};

      if (in_head) {
        if (end_tag && ascii_iequals(name, "head")) in_head = false;
        continue;
      }
      if (!end_tag && ascii_iequals(name, "head")) {
        in_head = true;
      } else if (!end_tag && ascii_iequals(name, "br") && only_blanks_and_slash(rest)) {
        emit_line_feed();
      } else if (end_tag && ascii_iequals(name, "p")) {
        emit_line_feed();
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
