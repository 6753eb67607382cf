#include "core/mime/message_parts.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

#include "core/mime/charset.h"
#include "core/mime/gmime_init.h"
#include "core/mime/header_start.h"
#include "core/mime/header_text.h"
#include "core/mime/quoted_printable.h"
#include "core/mime/uudecode.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace astel::mime {
namespace {

// Multiparts nested deeper than this are taken whole as one attachment part.
constexpr int kMaxDepth = 64;

struct RawType {
  std::string type;
  std::string subtype;  // empty when the header names none
};
// The type and subtype as the raw Content-Type header writes them; absent without the header or
// a type. Only token characters are taken.
std::optional<RawType> raw_content_type(GMimeObject* part);

bool has_filename(GMimeObject* part) { return part_filename(part).has_value(); }

// "Content-Type: text" names no subtype, which GMime reads as application/octet-stream; RFC 2045
// reads a type it cannot use as text/plain.
bool is_bare_text_type(GMimeObject* part) {
  auto type = raw_content_type(part);
  return type && type->subtype.empty() && ascii_iequals(type->type, "text");
}

bool is_plain_part(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return (type && g_mime_content_type_is_type(type, "text", "plain")) || is_bare_text_type(part);
}

bool is_text_part(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return (type && g_mime_content_type_is_type(type, "text", "*")) || is_bare_text_type(part);
}

bool marked_attachment(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// A leaf that could carry the message's text: a text/plain or text/html part.
bool is_body_kind(GMimeObject* part) { return GMIME_IS_PART(part) && (is_plain_part(part) || is_html_part(part)); }

bool is_inline_body(GMimeObject* part) {
  return is_body_kind(part) && !marked_attachment(part) && !has_filename(part);
}

struct Bodies {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> hidden;  // body parts of alternatives not shown: no attachments either
};

bool has_part_of_kind(const std::vector<GMimeObject*>& parts, bool html) {
  return std::any_of(parts.begin(), parts.end(), [&](GMimeObject* p) { return is_html_part(p) == html; });
}

// The bodies of a subtree at a part path ("" for the message's top part); its leaves are appended
// to `leaves` in document order, with their paths. An alternative
// shows the text of its last alternative that has a plain part and the HTML of its last that has
// an HTML part (else of the last with any, converted), the last being the best (RFC 2046 section
// 5.1.4); the bodies of the others are hidden. Any other multipart shows all of its parts' bodies
// in order.
Bodies collect(GMimeObject* part, int depth, const std::string& path, std::vector<NumberedPart>& leaves) {
  Bodies bodies;
  if (!part) return bodies;
  if (!GMIME_IS_MULTIPART(part) || depth >= kMaxDepth) {
    leaves.push_back({part, path.empty() ? "1" : path});
    if (is_inline_body(part)) bodies.text = bodies.html = {part};
    return bodies;
  }
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  std::vector<Bodies> children;
  const int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(i + 1);
    children.push_back(
        collect(g_mime_multipart_get_part(multipart, i), depth + 1, path.empty() ? number : path + "." + number, leaves));
  }

  for (const Bodies& child : children) bodies.hidden.insert(bodies.hidden.end(), child.hidden.begin(), child.hidden.end());
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (!type || !g_mime_content_type_is_type(type, "multipart", "alternative")) {
    for (const Bodies& child : children) {
      bodies.text.insert(bodies.text.end(), child.text.begin(), child.text.end());
      bodies.html.insert(bodies.html.end(), child.html.begin(), child.html.end());
    }
    return bodies;
  }
  auto pick = [&](std::vector<GMimeObject*> Bodies::*form, bool html) -> std::vector<GMimeObject*> {
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      if (has_part_of_kind((*child).*form, html)) return (*child).*form;
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      if (!((*child).*form).empty()) return (*child).*form;
    return {};
  };
  bodies.text = pick(&Bodies::text, false);
  bodies.html = pick(&Bodies::html, true);
  std::unordered_set<GMimeObject*> shown(bodies.text.begin(), bodies.text.end());
  shown.insert(bodies.html.begin(), bodies.html.end());
  for (const Bodies& child : children) {
    for (const auto* form : {&child.text, &child.html})
      for (GMimeObject* body : *form)
        if (!shown.count(body)) bodies.hidden.push_back(body);
  }
  return bodies;
}

std::string unfold(const char* raw) {
  std::string out;
  for (const char* p = raw; *p; ++p) {
    if (*p != '\r' && *p != '\n') out += *p;
  }
  return out;
}

}  // namespace

const char* raw_header(GMimeObject* part, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  if (!headers) return nullptr;
  GMimeHeader* header = g_mime_header_list_get_header(headers, name);
  if (!header) return nullptr;
  const char* value = g_mime_header_get_raw_value(header);
  return value ? value : "";
}

namespace {

// Calls f(attribute, value) for each parameter of a raw Content-Type or Content-Disposition
// value, in order, the value unquoted.
template <typename F>
void for_each_parameter(std::string_view value, F&& f) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    const size_t attr_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';' && value[i] != ' ' && value[i] != '\t') ++i;
    std::string_view attr = value.substr(attr_start, i - attr_start);
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size() || value[i] != '=') {
      i = value.find(';', i);
      continue;
    }
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text.push_back(value[i]);
      }
      i = value.find(';', i);
    } else {
      const size_t end = std::min(value.find(';', i), value.size());
      text = std::string(value.substr(i, end - i));
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
      i = end;
    }
    f(attr, std::move(text));
  }
}

// The part of an RFC 2231 attribute after "name*" ("" for name*, "0*" or "1" for sections); none
// for another attribute.
std::optional<std::string_view> extended_suffix(std::string_view attr, std::string_view name) {
  if (attr.size() <= name.size() || attr[name.size()] != '*' || !ascii_iequals(attr.substr(0, name.size()), name))
    return std::nullopt;
  return attr.substr(name.size() + 1);
}

// A parameter unquoted; none when the value does not carry it, or carries it in RFC 2231 form
// (name*=, name*0=), which extended_parameter reads.
std::optional<std::string> plain_parameter(std::string_view value, std::string_view name) {
  std::optional<std::string> found;
  bool extended = false;
  for_each_parameter(value, [&](std::string_view attr, std::string text) {
    if (extended_suffix(attr, name)) extended = true;
    if (!found && ascii_iequals(attr, name)) found = std::move(text);
  });
  if (extended) return std::nullopt;
  return found;
}

// An RFC 2231 parameter (name*=charset'language'text, or in sections name*0*=, name*1=, ...):
// the sections joined in order, the %-escapes of those marked with "*" undone, the bytes read in
// the charset the first one names as charset.h reads labels (GMime opens them as they are named).
// None when the value does not carry it.
std::optional<std::string> extended_parameter(std::string_view value, std::string_view name) {
  struct Section {
    bool encoded;
    std::string text;
  };
  std::map<unsigned, Section> sections;
  for_each_parameter(value, [&](std::string_view attr, std::string text) {
    std::optional<std::string_view> suffix = extended_suffix(attr, name);
    if (!suffix) return;
    const bool encoded = suffix->empty() || suffix->back() == '*';
    if (!suffix->empty() && suffix->back() == '*') suffix->remove_suffix(1);
    unsigned number = 0;
    if (!suffix->empty()) {
      if (suffix->size() > 3 || !std::all_of(suffix->begin(), suffix->end(), is_ascii_digit)) return;
      number = static_cast<unsigned>(std::stoul(std::string(*suffix)));
    }
    sections.emplace(number, Section{encoded, std::move(text)});
  });
  if (sections.empty()) return std::nullopt;
  std::string charset;
  std::string bytes;
  for (const auto& [number, section] : sections) {
    std::string_view text = section.text;
    if (!section.encoded) {
      bytes += text;
      continue;
    }
    if (number == sections.begin()->first) {
      const size_t charset_end = text.find('\'');
      const size_t language_end =
          charset_end == std::string_view::npos ? charset_end : text.find('\'', charset_end + 1);
      if (language_end != std::string_view::npos) {
        charset = text.substr(0, charset_end);
        text.remove_prefix(language_end + 1);
      }
    }
    for (size_t i = 0; i < text.size(); ++i) {
      const bool escape =
          text[i] == '%' && i + 2 < text.size() && ascii_hex_value(text[i + 1]) >= 0 && ascii_hex_value(text[i + 2]) >= 0;
      if (escape) {
        bytes.push_back(static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])));
        i += 2;
      } else {
        bytes.push_back(text[i]);
      }
    }
  }
  return charset.empty() ? unlabelled_to_utf8(bytes) : charset_to_utf8(bytes, charset);
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::optional<RawType> raw_content_type(GMimeObject* part) {
  const char* raw = raw_header(part, "Content-Type");
  if (!raw) return std::nullopt;
  std::string value = unfold(raw);
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < value.size() && is_token_char(static_cast<unsigned char>(value[i]))) ++i;
    return value.substr(start, i - start);
  };
  skip_blanks();
  RawType type{token(), {}};
  if (type.type.empty()) return std::nullopt;
  skip_blanks();
  if (i < value.size() && value[i] == '/') {
    ++i;
    skip_blanks();
    type.subtype = token();
  }
  return type;
}

// A parameter of a Content-Type that names no subtype, whose parameters GMime does not keep.
std::optional<std::string> bare_type_parameter(GMimeObject* part, std::string_view name) {
  auto type = raw_content_type(part);
  if (!type || !type->subtype.empty()) return std::nullopt;
  return plain_parameter(unfold(raw_header(part, "Content-Type")), name);
}

// The whole stream, from its start to its end bound.
std::string stream_bytes(GMimeStream* stream) {
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_stream_reset(stream);
  g_mime_stream_write_to_stream(stream, mem);
  g_mime_stream_reset(stream);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  return out;
}

// GMime's base64 decoder drops a last group that lacks its padding, its uudecoder takes the CR
// of a CRLF line end for a line length and loses its place where a read ends after it, and its
// quoted-printable decoder keeps a soft break followed by white space; content in these three
// encodings is decoded here. A uuencoded part without its "begin" line holds nothing uuencoded and
// is taken as it came.
std::optional<std::string> decoded_here(GMimeDataWrapper* wrapper) {
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
  if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_UUENCODE &&
      encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
    return std::nullopt;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
  if (!stream) return std::nullopt;
  std::string encoded = stream_bytes(stream);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64) return base64_decode_lenient(encoded);
  if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) return decode_quoted_printable(encoded);
  if (auto decoded = uudecode(encoded)) return decoded;
  return encoded;
}

enum class Charset { ToUtf8, AsSent };

// Writes the decoded content of a leaf to sink; text converted to UTF-8 or left in its own charset.
void write_content(GMimeObject* part, GMimeStream* sink, Charset charset_rule = Charset::ToUtf8) {
  if (GMIME_IS_MESSAGE_PART(part) || !GMIME_IS_PART(part)) {
    // GMime's default writes headers with bare LF; CRLF gives back the bytes as they came.
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    if (GMIME_IS_MESSAGE_PART(part)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
      if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), format, sink);
    } else {
      g_mime_object_write_content_to_stream(part, format, sink);
    }
    g_mime_format_options_free(format);
    return;
  }
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
  if (!wrapper) return;
  std::optional<std::string> charset;
  if (charset_rule == Charset::ToUtf8 && is_text_part(part)) {
    if (const char* named = g_mime_object_get_content_type_parameter(part, "charset")) charset = named;
    else charset = bare_type_parameter(part, "charset");
    if (charset && is_utf8_label(*charset)) charset.reset();
  }
  // Text in another charset is converted whole by our own reading of the labels, not by GMime's
  // charset filter, which opens them as they are named.
  GMimeStream* target = charset ? g_mime_stream_mem_new() : sink;
  if (std::optional<std::string> decoded = decoded_here(wrapper)) g_mime_stream_write(target, decoded->data(), decoded->size());
  else g_mime_data_wrapper_write_to_stream(wrapper, target);
  if (charset) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(target));
    const std::string text =
        charset_to_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len), *charset);
    g_mime_stream_write(sink, text.data(), text.size());
    g_object_unref(target);
  }
}

enum class HeaderLine { Field, Continuation, Stray };

bool starts_indented(std::string_view line) { return line.front() == ' ' || line.front() == '\t'; }

// A line as Python's e-mail package reads a header line: a field, a continuation, or an mbox
// "From " line.
HeaderLine header_line_kind(std::string_view line) {
  if (starts_indented(line) || line.starts_with("From ")) return HeaderLine::Continuation;
  return is_field_line(line) ? HeaderLine::Field : HeaderLine::Stray;
}

bool is_white_space_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Where the body begins when the header block has no proper end: at the first stray line, or at
// an indented line before any field (0 when the message has no header at all), unless fields
// follow the stray line before the blank line, which makes it one broken line among the fields
// (GMime drops it). A stray line right after a line of only white space starts the body whatever
// follows: that line ended the block, as Python's e-mail package reads it. npos when the block
// ends properly.
size_t body_without_separator(std::string_view raw) {
  bool seen_field = false;
  bool after_white_space_line = false;
  size_t first_stray = std::string_view::npos;
  size_t stray_after_fields = std::string_view::npos;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t eol = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.empty() || line == "\r") return stray_after_fields;
    const bool white_space_line = is_white_space_line(line);
    switch (header_line_kind(line)) {
      case HeaderLine::Field:
        seen_field = true;
        stray_after_fields = std::string_view::npos;
        break;
      case HeaderLine::Stray:
        if (!seen_field || after_white_space_line) return pos;
        if (first_stray == std::string_view::npos) first_stray = pos;
        if (stray_after_fields == std::string_view::npos) stray_after_fields = pos;
        break;
      case HeaderLine::Continuation:
        if (!seen_field && starts_indented(line)) return pos;  // it continues no field
        break;
    }
    after_white_space_line = white_space_line;
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return first_stray;
}

MessagePtr read_message(std::string_view bytes) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  return MessagePtr(message);
}

// Calls f with each part right under an object: a multipart's parts, an attached message's top part.
template <typename F>
void for_each_child(GMimeObject* object, F&& f) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) f(g_mime_multipart_get_part(multipart, i));
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) f(g_mime_message_get_mime_part(inner));
  }
}

// The stream offsets of the Content-Type fields after the first in each header block GMime read.
// A block that has one is not looked into: its parts change once its first field holds.
void later_content_types(GMimeObject* object, int depth, std::vector<gint64>& offsets) {
  if (!object || depth >= kMaxDepth) return;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const size_t before = offsets.size();
  bool seen = false;
  for (int i = 0, n = headers ? g_mime_header_list_get_count(headers) : 0; i < n; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Content-Type") != 0) continue;
    if (seen) offsets.push_back(g_mime_header_get_offset(header));
    seen = true;
  }
  if (offsets.size() > before) return;
  for_each_child(object, [&](GMimeObject* child) { later_content_types(child, depth + 1, offsets); });
}

// The fields a message's header holds once (RFC 5322 section 3.6). GMime joins the addresses of
// repeated address fields and lets the last of the others decide; the first holds, as other
// readers and the header records take it.
constexpr std::string_view kSingleFields[] = {"From", "Sender", "To", "Cc", "Subject", "Date", "Message-ID"};

bool is_single_field(const char* name) {
  return std::any_of(std::begin(kSingleFields), std::end(kSingleFields),
                     [&](std::string_view single) { return ascii_iequals(name, single); });
}

// The stream offsets of the repeats of the single fields in the message's own header block.
// Those of attached messages stay: renaming them would change the bytes saved of the attachment.
void repeated_single_fields(GMimeMessage* message, std::vector<gint64>& offsets) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  std::vector<std::string_view> seen;
  for (int i = 0, n = headers ? g_mime_header_list_get_count(headers) : 0; i < n; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    if (!name || !is_single_field(name)) continue;
    const bool repeat = std::any_of(seen.begin(), seen.end(), [&](std::string_view s) { return ascii_iequals(s, name); });
    if (repeat) offsets.push_back(g_mime_header_get_offset(header));
    else seen.push_back(name);
  }
}

// Whether a Content-Type or a single field's name starts at this offset.
bool renamable_field_at(std::string_view bytes, size_t at) {
  auto named = [&](std::string_view name) {
    if (!ascii_iequals(bytes.substr(at, name.size()), name)) return false;
    size_t i = at + name.size();
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
    return i < bytes.size() && bytes[i] == ':';
  };
  return named("Content-Type") || std::any_of(std::begin(kSingleFields), std::end(kSingleFields), named);
}

// The bytes with "X-" put before the field name at each offset that starts a Content-Type or a
// single field.
std::string with_fields_renamed(std::string_view bytes, std::vector<gint64> offsets) {
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::string out;
  out.reserve(bytes.size() + 2 * offsets.size());
  size_t from = 0;
  for (gint64 offset : offsets) {
    if (offset < 0) continue;
    const size_t at = static_cast<size_t>(offset);
    if (at >= bytes.size() || !renamable_field_at(bytes, at)) continue;
    out.append(bytes.substr(from, at - from)).append("X-");
    from = at;
  }
  out.append(bytes.substr(from));
  return out;
}

// GMime gives the line end before a boundary two bytes when the boundary line ends in CRLF and
// one otherwise, whatever ends the part's own last line: a last line ending in LF, then CRLF and a
// delimiter line ending in LF or at the end of the bytes, keeps a stray CR. The line end right
// before the delimiter is the boundary's (RFC 2046 section 5.1.1), so the content ends before it.
void end_content_before_boundary(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  GMimeStream* stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
  if (!stream || !GMIME_IS_STREAM_MEM(stream) || !GMIME_STREAM_MEM(stream)->buffer) return;
  const GByteArray* buffer = GMIME_STREAM_MEM(stream)->buffer;
  const std::string_view bytes(reinterpret_cast<const char*>(buffer->data), buffer->len);
  if (stream->bound_start < 0 || stream->bound_end <= stream->bound_start) return;
  const size_t start = static_cast<size_t>(stream->bound_start);
  const size_t end = static_cast<size_t>(stream->bound_end);
  auto delimiter_at = [&](size_t i) { return i + 2 <= bytes.size() && bytes[i] == '-' && bytes[i + 1] == '-'; };
  size_t line_feed;
  if (end < bytes.size() && bytes[end] == '\n' && delimiter_at(end + 1)) line_feed = end;
  else if (end + 1 < bytes.size() && bytes[end + 1] == '\n' && delimiter_at(end + 2)) line_feed = end + 1;
  else return;  // the part ran to the end of the bytes
  const size_t content_end = line_feed > start && bytes[line_feed - 1] == '\r' ? line_feed - 1 : line_feed;
  if (content_end != end) g_mime_stream_set_bounds(stream, stream->bound_start, static_cast<gint64>(content_end));
}

void end_contents_before_boundaries(GMimeObject* object, int depth) {
  if (!object || depth >= kMaxDepth) return;
  if (GMIME_IS_PART(object)) end_content_before_boundary(GMIME_PART(object));
  for_each_child(object, [&](GMimeObject* child) { end_contents_before_boundaries(child, depth + 1); });
}

// Each reading can uncover the blocks of parts that an earlier one took whole, so three reach a
// second Content-Type two levels under another; the bound keeps the work linear.
constexpr int kMaxReadings = 3;

}  // namespace

MessagePtr parse_gmime_message(std::string_view raw) {
  ensure_gmime_initialized();
  // GMime reads a header after a byte-order mark as the body, and finds no message at all where
  // a line of only white space or an indented field comes first; the header starts past them.
  raw.remove_prefix(header_start(raw));
  // GMime finds no message in text without headers and takes a body line that follows the
  // headers with no blank line for a broken header; the blank line it needs is put in.
  std::string bytes;
  if (const size_t body = body_without_separator(raw); body != std::string_view::npos) {
    const size_t eol = raw.find('\n', body);
    const bool crlf = eol != std::string_view::npos && eol > body && raw[eol - 1] == '\r';
    bytes.reserve(raw.size() + 2);
    bytes.append(raw.substr(0, body)).append(crlf ? "\r\n" : "\n").append(raw.substr(body));
  } else {
    bytes = raw;
  }
  MessagePtr message = read_message(bytes);
  // GMime lets the last Content-Type of a block decide; the first holds (RFC 2045 allows one, and
  // other readers take the first), so the later ones are renamed and the bytes read again, with
  // the repeats of the message's single fields.
  for (int reading = 1; message && reading < kMaxReadings; ++reading) {
    std::vector<gint64> later;
    repeated_single_fields(message.get(), later);
    later_content_types(g_mime_message_get_mime_part(message.get()), 0, later);
    if (later.empty()) break;
    bytes = with_fields_renamed(bytes, std::move(later));
    message = read_message(bytes);
  }
  if (message) end_contents_before_boundaries(g_mime_message_get_mime_part(message.get()), 0);
  return message;
}

MessageParts message_parts(GMimeMessage* message) {
  std::vector<NumberedPart> leaves;
  Bodies bodies = collect(g_mime_message_get_mime_part(message), 0, "", leaves);
  MessageParts parts{std::move(bodies.text), std::move(bodies.html), {}};
  // With no other text, an inline text part that carries a file name is the body, and stays an
  // attachment too.
  GMimeObject* named_body = nullptr;
  if (parts.text.empty() && parts.html.empty()) {
    for (const NumberedPart& leaf : leaves) {
      if (is_body_kind(leaf.part) && !marked_attachment(leaf.part)) {
        named_body = leaf.part;
        parts.text = parts.html = {leaf.part};
        break;
      }
    }
  }
  std::unordered_set<GMimeObject*> shown(parts.text.begin(), parts.text.end());
  shown.insert(parts.html.begin(), parts.html.end());
  shown.insert(bodies.hidden.begin(), bodies.hidden.end());
  for (NumberedPart& leaf : leaves) {
    if (!shown.count(leaf.part) || leaf.part == named_body) parts.attachments.push_back(std::move(leaf));
  }
  return parts;
}

GMimeObject* find_attachment_part(GMimeMessage* message, std::string_view path) {
  MessageParts parts = message_parts(message);
  auto at = std::find_if(parts.attachments.begin(), parts.attachments.end(),
                         [&](const NumberedPart& p) { return p.path == path; });
  return at == parts.attachments.end() ? nullptr : at->part;
}

bool is_html_part(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return type && g_mime_content_type_is_type(type, "text", "html");
}

std::optional<std::string> part_content_id(GMimeObject* part) {
  const char* raw = raw_header(part, "Content-ID");
  if (!raw) return std::nullopt;
  std::string value = unfold(raw);
  std::string_view v(value);
  while (!v.empty() && g_ascii_isspace(v.front())) v.remove_prefix(1);
  while (!v.empty() && g_ascii_isspace(v.back())) v.remove_suffix(1);
  while (!v.empty() && v.front() == '<') v.remove_prefix(1);
  while (!v.empty() && v.back() == '>') v.remove_suffix(1);
  return to_valid_utf8(v);
}

std::optional<std::string> part_mime_type(GMimeObject* part) {
  auto type = raw_content_type(part);
  if (!type) return std::nullopt;
  if (!type->subtype.empty()) return type->type + "/" + type->subtype;
  return ascii_iequals(type->type, "text") ? "text/plain" : "application/octet-stream";
}

std::optional<std::string> part_filename(GMimeObject* part) {
  struct Source {
    const char* header;
    const char* parameter;
    const char* (*gmime_value)(GMimeObject*, const char*);
  } sources[] = {{"Content-Disposition", "filename", g_mime_object_get_content_disposition_parameter},
                 {"Content-Type", "name", g_mime_object_get_content_type_parameter}};
  for (const Source& source : sources) {
    const char* decoded = source.gmime_value(part, source.parameter);
    if (!decoded) continue;
    // GMime's own decoding of encoded words cuts padded base64 words short.
    if (const char* raw = raw_header(part, source.header)) {
      const std::string value = unfold(raw);
      if (auto plain = plain_parameter(value, source.parameter)) return decode_header_text(*plain);
      if (auto extended = extended_parameter(value, source.parameter)) return extended;
    }
    return to_shown_text(decoded);
  }
  if (auto bare = bare_type_parameter(part, "name")) return decode_header_text(*bare);
  return std::nullopt;
}

namespace {

std::string content_bytes(GMimeObject* part, Charset charset_rule) {
  GMimeStream* mem = g_mime_stream_mem_new();
  write_content(part, mem, charset_rule);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  return out;
}

}  // namespace

std::string part_content(GMimeObject* part) { return content_bytes(part, Charset::ToUtf8); }
std::string part_bytes(GMimeObject* part) { return content_bytes(part, Charset::AsSent); }

std::size_t part_content_size(GMimeObject* part) {
  GMimeStream* null = g_mime_stream_null_new();
  write_content(part, null);
  std::size_t size = GMIME_STREAM_NULL(null)->written;
  g_object_unref(null);
  return size;
}

std::string part_text(GMimeObject* part) { return to_shown_text(part_content(part)); }

}  // namespace astel::mime
