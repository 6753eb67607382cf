// Private to core/mime.
// Our own classification of a parsed MIME tree into the parts shown as the text, those shown as
// the HTML, and the attachment parts. Parsing a message and retrieving one attachment later both
// go through it, and find an attachment by its part path.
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

// Parses raw bytes; null when GMime finds no message in them. Where GMime reads a message
// otherwise than RFC 5322 and 2045/2046 do (obsolete header syntax, a second Content-Type, the line
// end before a boundary), the bytes or the parsed tree are mended first.
MessagePtr parse_gmime_message(std::string_view raw);

// A leaf and its part path, numbered as IMAP numbers body parts (RFC 3501 section 6.4.5): "1" for
// a message of one part, "2.1" for the first part of the multipart that is the second part. The
// path names the same part however the leaves are classified.
struct NumberedPart {
  GMimeObject* part;
  std::string path;
};

struct MessageParts {
  // Every inline text part, in order: in an alternative the plain one goes to the text and the
  // HTML one to the HTML; a part with one form only is in both lists, to be converted.
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<NumberedPart> attachments;  // every other leaf, in document order
};

// The parts of a message; the pointers live as long as the message.
MessageParts message_parts(GMimeMessage* message);

// The attachment part with this path, as parse_message_step lists them; null when no attachment
// part has it.
GMimeObject* find_attachment_part(GMimeMessage* message, std::string_view path);

bool is_html_part(GMimeObject* part);

// The raw value of the first header field with this name, folded as it came; null without one.
const char* raw_header(GMimeObject* part, const char* name);

// Content-ID without white space and angle brackets, from the raw header; absent without one.
std::optional<std::string> part_content_id(GMimeObject* part);
// type/subtype as the raw Content-Type header writes it; a type without a subtype is text/plain
// for "text" and application/octet-stream otherwise, as GMime reads it. Absent without the header.
// Only token characters are taken.
std::optional<std::string> part_mime_type(GMimeObject* part);
// filename of Content-Disposition, else name of Content-Type (also of a type without a subtype),
// decoded: encoded words and RFC 2231 values by our own readers, in the charsets their labels
// mean (charset.h).
std::optional<std::string> part_filename(GMimeObject* part);

// Decoded content: transfer encoding undone (base64 and uuencode by our own decoders,
// quoted-printable with its soft breaks mended); text parts converted from their labelled charset
// to UTF-8 (charset.h); an attached message as its bytes.
std::string part_content(GMimeObject* part);
// The content as the sender attached it: transfer encoding undone, nothing else changed.
std::string part_bytes(GMimeObject* part);
std::size_t part_content_size(GMimeObject* part);
// A text body part's text, always valid UTF-8 without C1 controls.
std::string part_text(GMimeObject* part);

}  // namespace astel::mime
