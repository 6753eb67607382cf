// Our own parser for one mailbox as the user types it: "user@domain" or "Name <user@domain>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel::mime {

struct Mailbox {
  std::optional<std::string> name;  // display name, unquoted; none when absent or blank
  std::string address;              // user@domain
  std::string domain;
};

// A character of an atom (RFC 5322 atext); every byte of UTF-8 counts as one (RFC 6531).
bool is_atext(unsigned char c);

// Parses the text exactly as given (no trimming of the address). Errors:
// "Missing domain or user", "Unbalanced angle bracket", "Invalid email user",
// "Invalid email domain", "Invalid input" (control characters such as CR or LF anywhere).
tl::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

}  // namespace astel::mime
