// What one parse of a raw message yields: its sender, the texts to store and show, attachment
// descriptions and the images that cid: references in the HTML may name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/html/inline_images.h"
#include "core/mime/sender.h"

namespace astel::mime {

struct ParsedAttachment {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;  // type/subtype as the header writes it (part_mime_type)
  uint64_t size = 0;                     // bytes of the decoded content
  std::optional<std::string> content_id; // without angle brackets
  bool operator==(const ParsedAttachment&) const = default;
};

struct ParsedMessage {
  Sender sender;  // from the message's own From header
  // Every inline text part of the message, in order, one line between two parts' texts and an
  // <hr> between their HTML.
  std::optional<std::string> text;  // valid UTF-8
  std::optional<std::string> html;  // valid UTF-8, not sanitised
  std::vector<ParsedAttachment> attachments;
  // The part path of each attachment, in the same order: the key that finds it again in the
  // message, whatever the other parts are taken for.
  std::vector<std::string> attachment_paths;
  std::vector<html::InlineImage> inline_images;
};

// The most inline image bytes one message may carry.
inline constexpr uint64_t kInlineImageBudget = 5u * 1024 * 1024;

}  // namespace astel::mime
