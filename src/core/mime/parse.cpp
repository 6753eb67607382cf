#include "core/mime/parse.h"

#include "core/html/html_text.h"
#include "core/mime/message_parts.h"

namespace astel::mime {

Result<ParsedMessage> parse_message_step(std::string_view raw) {
  MessagePtr message = parse_gmime_message(raw);
  if (!message) return fail(AppError::parse("Не удалось разобрать письмо"));

  MessageParts parts = message_parts(message.get());
  ParsedMessage parsed;
  if (parts.text) {
    std::string text = part_text(parts.text);
    parsed.text = is_html_part(parts.text) ? html::html_to_text(text) : std::move(text);
  }
  if (parts.html) {
    std::string text = part_text(parts.html);
    parsed.html = is_html_part(parts.html) ? std::move(text) : html::text_to_html(text);
  }

  uint64_t inline_total = 0;
  parsed.attachments.reserve(parts.attachments.size());
  for (GMimeObject* part : parts.attachments) {
    ParsedAttachment attachment;
    attachment.filename = part_filename(part);
    attachment.mime_type = part_mime_type(part);
    attachment.size = part_content_size(part);
    attachment.content_id = part_content_id(part);
    // A later, smaller image may still fit when an earlier one did not.
    if (attachment.content_id && attachment.mime_type &&
        attachment.mime_type->starts_with("image/") &&
        inline_total + attachment.size <= kInlineImageBudget) {
      inline_total += attachment.size;
      parsed.inline_images.push_back({*attachment.content_id, *attachment.mime_type, part_content(part)});
    }
    parsed.attachments.push_back(std::move(attachment));
  }
  return parsed;
}

std::optional<AttachmentContent> attachment_part_at(std::string_view raw, std::size_t position) {
  MessagePtr message = parse_gmime_message(raw);
  if (!message) return std::nullopt;
  GMimeObject* part = find_part_by_index(message.get(), position);
  if (!part) return std::nullopt;
  return AttachmentContent{part_filename(part), part_bytes(part)};
}

}  // namespace astel::mime
