// Private to core/mime.
// Our own classification of a parsed MIME tree into the text body, the HTML body and the
// attachment parts. Parsing a message and retrieving one attachment later both go through it,
// so an attachment's position is the same in both.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmime/gmime.h>

namespace astel::mime {

struct GObjectUnref {
  void operator()(void* object) const { if (object) g_object_unref(object); }
};
using MessagePtr = std::unique_ptr<GMimeMessage, GObjectUnref>;

// Parses raw bytes; null when GMime finds no message in them.
MessagePtr parse_gmime_message(std::string_view raw);

struct MessageParts {
  GMimeObject* text = nullptr;  // first text-body part (text/plain, or text/html to convert)
  GMimeObject* html = nullptr;  // first HTML-body part (text/html, or text/plain to convert)
  std::vector<GMimeObject*> attachments;  // every other leaf, in document order
};

// The parts of a message; the pointers live as long as the message.
MessageParts message_parts(GMimeMessage* message);

// The attachment part at this position, as parse_message_step lists them; null past the end.
GMimeObject* find_part_by_index(GMimeMessage* message, std::size_t position);

bool is_html_part(GMimeObject* part);

// Content-ID without white space and angle brackets, from the raw header; absent without one.
std::optional<std::string> part_content_id(GMimeObject* part);
// type/subtype as the raw Content-Type header writes it (type alone without a subtype);
// absent without the header. Only token characters are taken.
std::optional<std::string> part_mime_type(GMimeObject* part);
// filename of Content-Disposition, else name of Content-Type, as GMime decodes them.
std::optional<std::string> part_filename(GMimeObject* part);

// Decoded content: transfer encoding undone; text parts converted from their labelled charset
// to UTF-8 (not repaired); an attached message as its bytes.
std::string part_content(GMimeObject* part);
// The content as the sender attached it: transfer encoding undone, nothing else changed.
std::string part_bytes(GMimeObject* part);
std::size_t part_content_size(GMimeObject* part);
// A text body part's text, always valid UTF-8.
std::string part_text(GMimeObject* part);

}  // namespace astel::mime
