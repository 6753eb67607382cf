#include "core/mime/message_parts.h"

#include <algorithm>
#include <cstring>

#include "core/mime/charset.h"
#include "core/mime/gmime_init.h"
#include "core/mime/header_text.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace astel::mime {
namespace {

// Multiparts nested deeper than this are taken whole as one attachment part.
constexpr int kMaxDepth = 64;

enum class Role { TextBody, HtmlBody, Body, Attachment };

struct Leaf {
  GMimeObject* part;
  Role role;
};

bool has_filename(GMimeObject* part) {
  return g_mime_object_get_content_disposition_parameter(part, "filename") != nullptr ||
         g_mime_object_get_content_type_parameter(part, "name") != nullptr;
}

// "Content-Type: text" names no subtype, which GMime reads as application/octet-stream; RFC 2045
// reads a type it cannot use as text/plain.
bool is_bare_text_type(GMimeObject* part) {
  auto type = part_mime_type(part);
  return type && ascii_iequals(*type, "text");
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

Role role_of(GMimeObject* part, bool in_alternative) {
  if (!is_body_kind(part) || marked_attachment(part) || has_filename(part)) return Role::Attachment;
  if (!in_alternative) return Role::Body;
  return is_plain_part(part) ? Role::TextBody : Role::HtmlBody;
}

void collect(GMimeObject* part, bool in_alternative, int depth, std::vector<Leaf>& out) {
  if (!part) return;
  if (GMIME_IS_MULTIPART(part) && depth < kMaxDepth) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const bool alternative =
        in_alternative || (type && g_mime_content_type_is_type(type, "multipart", "alternative"));
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      collect(g_mime_multipart_get_part(multipart, i), alternative, depth + 1, out);
    }
    return;
  }
  out.push_back({part, role_of(part, in_alternative)});
}

std::string unfold(const char* raw) {
  std::string out;
  for (const char* p = raw; *p; ++p) {
    if (*p != '\r' && *p != '\n') out += *p;
  }
  return out;
}

const char* raw_header(GMimeObject* part, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  if (!headers) return nullptr;
  GMimeHeader* header = g_mime_header_list_get_header(headers, name);
  if (!header) return nullptr;
  const char* value = g_mime_header_get_raw_value(header);
  return value ? value : "";
}

// A parameter of a raw Content-Type or Content-Disposition value, unquoted; none when the value
// does not carry it, or carries it in RFC 2231 form (name*=, name*0=), which GMime reads well.
std::optional<std::string> plain_parameter(std::string_view value, std::string_view name) {
  std::optional<std::string> found;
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
    if (attr.size() > name.size() && attr[name.size()] == '*' && ascii_iequals(attr.substr(0, name.size()), name))
      return std::nullopt;
    if (!found && ascii_iequals(attr, name)) found = std::move(text);
  }
  return found;
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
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
  GMimeFilter* convert = nullptr;
  if (charset_rule == Charset::ToUtf8 && is_text_part(part)) {
    const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
    std::optional<std::string> raw_charset;
    if (!charset && is_bare_text_type(part)) {  // GMime keeps no parameters of a type it cannot read
      if (const char* raw = raw_header(part, "Content-Type")) raw_charset = plain_parameter(unfold(raw), "charset");
      if (raw_charset) charset = raw_charset->c_str();
    }
    if (charset && !is_utf8_label(charset))
      convert = g_mime_filter_charset_new(charset, "UTF-8");  // null for a charset iconv lacks
  }
  if (!convert) {
    g_mime_data_wrapper_write_to_stream(wrapper, sink);
    return;
  }
  GMimeStream* filtered = g_mime_stream_filter_new(sink);
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), convert);
  g_object_unref(convert);
  g_mime_data_wrapper_write_to_stream(wrapper, filtered);
  g_mime_stream_flush(filtered);
  g_object_unref(filtered);
}

// A line as Python's e-mail package takes it for a header line: a field name of printable
// characters up to a colon, a continuation, or an mbox "From " line.
bool is_header_line(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t' || line.starts_with("From ")) return true;
  for (char c : line) {
    if (c == ':') return true;
    if (c < '\041' || c > '\176') return false;
  }
  return false;
}

// The offset of the first line of the header block that is no header line, when no blank line
// came before it: there the body begins (at 0 when the message has no header at all). npos
// when the block ends properly or runs to the end of the bytes.
size_t body_without_separator(std::string_view raw) {
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t eol = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.empty() || line == "\r") return std::string_view::npos;
    if (!is_header_line(line)) return pos;
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::string_view::npos;
}

}  // namespace

MessagePtr parse_gmime_message(std::string_view raw) {
  ensure_gmime_initialized();
  // GMime finds no message in text without headers and takes a body line that follows the
  // headers with no blank line for a broken header; the blank line it needs is put in.
  std::string separated;
  if (const size_t body = body_without_separator(raw); body != std::string_view::npos) {
    const size_t eol = raw.find('\n', body);
    const bool crlf = eol != std::string_view::npos && eol > body && raw[eol - 1] == '\r';
    separated.reserve(raw.size() + 2);
    separated.append(raw.substr(0, body)).append(crlf ? "\r\n" : "\n").append(raw.substr(body));
    raw = separated;
  }
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  return MessagePtr(message);
}

MessageParts message_parts(GMimeMessage* message) {
  std::vector<Leaf> leaves;
  collect(g_mime_message_get_mime_part(message), false, 0, leaves);

  MessageParts parts;
  for (const Leaf& leaf : leaves) {
    if (!parts.text && (leaf.role == Role::TextBody || leaf.role == Role::Body)) parts.text = leaf.part;
    if (!parts.html && (leaf.role == Role::HtmlBody || leaf.role == Role::Body)) parts.html = leaf.part;
  }
  // An alternative with one kind only still yields both texts, by conversion.
  if (!parts.text) parts.text = parts.html;
  if (!parts.html) parts.html = parts.text;
  // With no other text, an inline text part that carries a file name is the body, and stays an
  // attachment too.
  GMimeObject* named_body = nullptr;
  if (!parts.text) {
    for (const Leaf& leaf : leaves) {
      if (is_body_kind(leaf.part) && !marked_attachment(leaf.part)) {
        named_body = parts.text = parts.html = leaf.part;
        break;
      }
    }
  }
  // Body parts beyond the first ones would otherwise be lost: they count as attachments.
  for (const Leaf& leaf : leaves) {
    if ((leaf.part != parts.text && leaf.part != parts.html) || leaf.part == named_body)
      parts.attachments.push_back(leaf.part);
  }
  return parts;
}

GMimeObject* find_part_by_index(GMimeMessage* message, std::size_t position) {
  MessageParts parts = message_parts(message);
  return position < parts.attachments.size() ? parts.attachments[position] : nullptr;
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
  std::string type = token();
  if (type.empty()) return std::nullopt;
  skip_blanks();
  if (i < value.size() && value[i] == '/') {
    ++i;
    skip_blanks();
    std::string subtype = token();
    if (!subtype.empty()) return type + "/" + subtype;
  }
  return type;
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
      if (auto plain = plain_parameter(unfold(raw), source.parameter)) return decode_header_text(*plain);
    }
    return to_valid_utf8(decoded);
  }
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

std::string part_text(GMimeObject* part) { return to_valid_utf8(part_content(part)); }

}  // namespace astel::mime
