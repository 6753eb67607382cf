#include "core/mime/header_writer.h"

#include <algorithm>

#include "core/mime/mailbox.h"
#include "util/base64.h"

namespace astel::mime {

namespace {

constexpr size_t kLine = 76;         // columns of a line that holds encoded words (RFC 2047 §2)
constexpr size_t kLongestWord = 75;  // of an encoded word, and of a plain word on a line of its own
constexpr size_t kFrame = 12;        // "=?utf-8?B?" and "?="
constexpr size_t kSmallestFirst = 24;  // room for the frame and one 4-byte character in Q

bool is_q_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos;
}

size_t q_length(unsigned char c) { return is_q_plain(c) || c == ' ' ? 1 : 3; }

size_t b_length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// The characters a phrase allows in Q (RFC 2047 §5 (3)), space as "_": safe in a Subject too.
std::string q_encode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (is_q_plain(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('_');
    else out += {'=', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

// The pieces between single spaces, empty ones included, so that joining them with spaces or
// folds gives the value back.
std::vector<std::string_view> pieces(std::string_view value) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t space = value.find(' ', start);
    out.push_back(value.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

bool has_long_piece(std::string_view value) {
  auto all = pieces(value);
  return std::any_of(all.begin(), all.end(), [](std::string_view p) { return p.size() > kLongestWord; });
}

// Text that a reader would show otherwise than typed when written as it is.
bool needs_encoding(std::string_view value) {
  bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 0x20 && c < 0x7f) || c == '\t';
  });
  return !printable || value.find("=?") != std::string_view::npos || has_long_piece(value);
}

// Atoms separated by single spaces: a phrase that needs no quotes.
bool is_atoms(std::string_view name) {
  auto all = pieces(name);
  return std::all_of(all.begin(), all.end(), [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return is_atext(static_cast<unsigned char>(c)); });
  });
}

}  // namespace

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::vector<std::string> encoded_words(std::string_view s, size_t first_limit) {
  size_t q_total = 0;
  for (unsigned char c : s) q_total += q_length(c);
  const bool q = q_total <= b_length(s.size());
  std::vector<std::string> words;
  size_t limit = std::max(first_limit, kSmallestFirst);
  size_t start = 0;
  while (start < s.size()) {
    size_t end = start, q_size = 0, unpadded = start;
    while (end < s.size()) {
      size_t next = end + 1;
      while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
      size_t grown = q_size;
      for (size_t i = end; i < next; ++i) grown += q_length(static_cast<unsigned char>(s[i]));
      if (end > start && kFrame + (q ? grown : b_length(next - start)) > limit) break;
      q_size = grown;
      end = next;
      if ((end - start) % 3 == 0) unpadded = end;
    }
    if (!q && end < s.size() && unpadded > start) end = unpadded;
    std::string_view bytes = s.substr(start, end - start);
    words.push_back(q ? "=?utf-8?Q?" + q_encode(bytes) + "?=" : "=?utf-8?B?" + base64_encode(bytes) + "?=");
    start = end;
    limit = kLongestWord;
  }
  return words;
}

HeaderWriter::HeaderWriter(std::string_view name) : out_(std::string(name) + ":"), column_(name.size() + 1) {}

void HeaderWriter::token(std::string_view t) {
  if (!empty_ && !t.empty() && column_ + 1 + t.size() > kLine) {
    out_ += "\r\n ";
    column_ = 1;
  } else {
    out_ += ' ';
    ++column_;
  }
  out_ += t;
  column_ += t.size();
  empty_ = false;
}

void HeaderWriter::spaced(std::string_view value) {
  for (std::string_view p : pieces(value)) token(p);
}

void HeaderWriter::encoded(std::string_view utf8) {
  size_t room = column_ + 1 < kLine ? kLine - column_ - 1 : 0;
  for (const auto& w : encoded_words(utf8, room >= kSmallestFirst ? std::min(room, kLongestWord) : kLongestWord)) token(w);
}

HeaderWriter& HeaderWriter::text(std::string_view value) {
  if (needs_encoding(value)) encoded(value);
  else spaced(value);
  return *this;
}

HeaderWriter& HeaderWriter::mailbox(const std::optional<std::string>& name, std::string_view address) {
  if (listed_) {
    out_ += ',';
    ++column_;
  }
  listed_ = true;
  if (!name || name->empty()) {
    token(address);
    return *this;
  }
  if (needs_encoding(*name)) encoded(*name);
  else if (is_atoms(*name)) spaced(*name);
  else if (std::string q = quoted_string(*name); !has_long_piece(q)) spaced(q);
  else encoded(*name);
  token("<" + std::string(address) + ">");
  return *this;
}

HeaderWriter& HeaderWriter::verbatim(std::string_view value) {
  spaced(value);
  return *this;
}

std::string HeaderWriter::field() const { return out_ + "\r\n"; }

}  // namespace astel::mime
