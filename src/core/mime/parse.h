// Turning a raw message into what the client stores and shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/mime/parsed_message.h"
#include "models/error.h"

namespace astel::mime {

// Parse "Не удалось разобрать письмо" when GMime finds no message in the bytes.
Result<ParsedMessage> parse_message_step(std::string_view raw);

struct AttachmentContent {
  std::optional<std::string> name;       // as ParsedAttachment::filename
  std::optional<std::string> mime_type;  // as ParsedAttachment::mime_type
  std::string content;
};

// The attachment of parse_message_step's list with this part path, its content byte for byte as
// the sender attached it (a text part keeps its own charset); absent when the bytes hold no message
// or no attachment part has the path.
std::optional<AttachmentContent> attachment_part_at(std::string_view raw, std::string_view path);

}  // namespace astel::mime
