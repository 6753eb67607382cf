// One fetched message header as it travels from the IMAP layer to the message store. Every text
// is valid UTF-8; message ids carry no angle brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace astel {

struct HeaderRecord {
  std::optional<int64_t> date;         // UTC Unix seconds
  std::string to;                      // e-mail parts joined with ", "
  std::string cc;
  std::vector<std::string> flags;      // "seen", "flagged", ..., custom("keyword")
  std::vector<std::string> references;
  std::optional<std::string> message_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;
  std::optional<std::string> in_reply_to;
  std::optional<uint32_t> size;
  uint32_t uid = 0;
  bool operator==(const HeaderRecord&) const = default;
};

}  // namespace astel
