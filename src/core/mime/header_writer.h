// The header fields the builder writes itself, one field at a time, folded before 76 columns where a
// space allows. Text and display names that would not read back as written (8-bit or control
// characters, "=?" anywhere, a word too long for one line) go out whole as RFC 2047 encoded words of
// at most 75 characters, split only between characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace astel::mime {

class HeaderWriter {
 public:
  explicit HeaderWriter(std::string_view name);

  // Unstructured text (Subject).
  HeaderWriter& text(std::string_view value);
  // One mailbox of an address list: the display name (encoded, as atoms or quoted as needed) and
  // the address; a comma separates it from the one before.
  HeaderWriter& mailbox(const std::optional<std::string>& name, std::string_view address);
  // The value as given, folded only at its own spaces (Date, Message-ID, In-Reply-To, References).
  HeaderWriter& verbatim(std::string_view value);

  // "Name: value" and CRLF.
  std::string field() const;

 private:
  void token(std::string_view t);
  void spaced(std::string_view value);
  void encoded(std::string_view utf8);

  std::string out_;
  size_t column_ = 0;
  bool empty_ = true;  // no token written yet: the first one stays on the name's line
  bool listed_ = false;
};

// The text as an RFC 5322 quoted-string: in quotes, with '"' and '\' escaped.
std::string quoted_string(std::string_view text);

// The encoded words ("=?utf-8?B?...?=" or "=?utf-8?Q?...?=", whichever is shorter) that carry the
// UTF-8 text; the first at most first_limit characters (24 or more), the others at most 75. A base64
// word other than the last carries a multiple of three bytes where the characters allow, so it needs
// no padding: GMime's decoder stops reading adjacent base64 words at the first padding.
std::vector<std::string> encoded_words(std::string_view utf8, size_t first_limit);

}  // namespace astel::mime
