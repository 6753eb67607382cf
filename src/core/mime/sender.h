// The sender a From header names, read the same way for the header records of the sync and for a
// parsed message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace astel::mime {

struct Sender {
  std::optional<std::string> name;     // the display name, decoded; absent when none or blank
  std::optional<std::string> address;  // absent when the mailbox has none
  bool operator==(const Sender&) const = default;
};

// The first mailbox of a From value (the first member of the first group when it holds groups).
// Valid UTF-8.
Sender sender_of(std::string_view from_value);

}  // namespace astel::mime
