/*
 * Turns raw message bytes into a ParsedMessage. The GMime helpers parse the bytes and sort the
 * parts into text, HTML and attachment lists. Each inline list is joined into one string, and each
 * attachment is described in order, with its part path kept beside it. attachment_part_at parses
 * the bytes again and finds one attachment by such a path.
 */
#include "core/mime/parse.h"

#include <optional>
#include <string>
#include <vector>

#include "core/html/html_text.h"
#include "core/mime/message_parts.h"

namespace astel::mime {
namespace {

// The line between the texts of two inline parts, and the rule between their HTML.
constexpr std::string_view kTextSeparator = "----------------------------------------\n";
constexpr std::string_view kHtmlSeparator = "<hr>";

struct Piece {
  std::string text;
  bool blank;  // the part shows nothing
};

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Piece text_piece(GMimeObject* part) {
  std::string text = part_text(part);
  // HTML parts are turned into text before blankness is judged, so markup with no visible words
  // counts as blank here.
  if (is_html_part(part)) text = html::html_to_text(text);
  const bool blank = is_blank(text);
  return {std::move(text), blank};
}

Piece html_piece(GMimeObject* part) {
  std::string text = part_text(part);
  // Blankness comes from the part's own text before text_to_html, so an HTML part is judged on its
  // markup.
  const bool blank = is_blank(text);
  return {is_html_part(part) ? std::move(text) : html::text_to_html(text), blank};
}

// The pieces of the parts that show something, or the first one's when none does: empty parts
// add no separators.
std::vector<std::string> shown_pieces(const std::vector<GMimeObject*>& parts, Piece (*piece_of)(GMimeObject*)) {
  std::vector<std::string> shown;
  std::optional<std::string> first;
  for (GMimeObject* part : parts) {
    Piece piece = piece_of(part);
    if (!piece.blank) shown.push_back(std::move(piece.text));
    else if (!first) first = std::move(piece.text);
  }
  // Example: parts "hi", "  ", "yo" give ["hi", "yo"]; parts "  " and "\n" give ["  "], so
  // all-blank parts still yield a string.
  if (shown.empty() && first) shown.push_back(std::move(*first));
  return shown;
}

std::optional<std::string> joined_text(const std::vector<GMimeObject*>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& piece : shown_pieces(parts, text_piece)) {
    if (!out.empty()) {
      // The separator always starts its own line: "hi" then "yo" give "hi\n", the separator, then
      // "yo".
      if (out.back() != '\n') out += '\n';
      out += kTextSeparator;
    }
    out += piece;
  }
  return out;
}

std::optional<std::string> joined_html(const std::vector<GMimeObject*>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& piece : shown_pieces(parts, html_piece)) {
    if (!out.empty()) out += kHtmlSeparator;
    out += piece;
  }
  return out;
}

}  // namespace

Result<ParsedMessage> parse_message_step(std::string_view raw) {
  MessagePtr message = parse_gmime_message(raw);
  if (!message) return fail(AppError::parse("Не удалось разобрать письмо"));

  MessageParts parts = message_parts(message.get());
  ParsedMessage parsed;
  // Without a From header the sender keeps both fields absent.
  if (const char* from = raw_header(GMIME_OBJECT(message.get()), "From")) parsed.sender = sender_of(from);
  parsed.text = joined_text(parts.text);
  parsed.html = joined_html(parts.html);

  uint64_t inline_total = 0;
  parsed.attachments.reserve(parts.attachments.size());
  for (auto& [part, path] : parts.attachments) {
    ParsedAttachment attachment;
    attachment.filename = part_filename(part);
    attachment.mime_type = part_mime_type(part);
    attachment.size = part_content_size(part);
    attachment.content_id = part_content_id(part);
    // A later, smaller image may still fit when an earlier one did not.
    if (attachment.content_id && attachment.mime_type &&
        attachment.mime_type->starts_with("image/") &&
        inline_total + attachment.size <= kInlineImageBudget) {
      // Example with the 5 MiB budget: images of 4, 2 and 1 MiB keep the first and third (totals
      // 4, then 5) and skip the second (6 would exceed it).
      inline_total += attachment.size;
      parsed.inline_images.push_back({*attachment.content_id, *attachment.mime_type, part_content(part)});
    }
    // Every attachment is listed, inline image or not, and its path goes at the same index,
    // keeping the two vectors parallel.
    parsed.attachments.push_back(std::move(attachment));
    parsed.attachment_paths.push_back(std::move(path));
  }
  return parsed;
}

std::optional<AttachmentContent> attachment_part_at(std::string_view raw, std::string_view path) {
  MessagePtr message = parse_gmime_message(raw);
  if (!message) return std::nullopt;
  GMimeObject* part = find_attachment_part(message.get(), path);
  if (!part) return std::nullopt;
  return AttachmentContent{part_filename(part), part_mime_type(part), part_bytes(part)};
}

}  // namespace astel::mime
