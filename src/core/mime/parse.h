// Turning a raw message into what the client stores and shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/mime/parsed_message.h"
#include "models/error.h"

namespace astel::mime {

// Parse "Не удалось разобрать письмо" when GMime finds no message in the bytes.
Result<ParsedMessage> parse_message_step(std::string_view raw);

struct AttachmentContent {
  std::optional<std::string> name;
  std::string content;
};

// The attachment at a position of parse_message_step's list, its content byte for byte as the
// sender attached it (a text part keeps its own charset); absent when the bytes hold no message or
// fewer attachments.
std::optional<AttachmentContent> attachment_part_at(std::string_view raw, std::size_t position);

}  // namespace astel::mime
