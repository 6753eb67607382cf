#include "core/mime/build.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gmime/gmime.h>
#include <openssl/rand.h>

#include "core/mime/gmime_init.h"
#include "core/mime/header_writer.h"
#include "core/mime/mailbox.h"
#include "util/ascii.h"
#include "util/try.h"

// Two small streams so attachment bytes go from the Draft to the output without extra copies:
// a read-only view of memory the caller owns, and a sink that appends to a std::string.
extern "C" {

typedef struct {
  GMimeStream parent;
  const char* data;
} AstelViewStream;
typedef struct {
  GMimeStreamClass parent_class;
} AstelViewStreamClass;

typedef struct {
  GMimeStream parent;
  std::string* out;
} AstelSinkStream;
typedef struct {
  GMimeStreamClass parent_class;
} AstelSinkStreamClass;

G_DEFINE_TYPE(AstelViewStream, astel_view_stream, GMIME_TYPE_STREAM)
G_DEFINE_TYPE(AstelSinkStream, astel_sink_stream, GMIME_TYPE_STREAM)
}

namespace {

GMimeStream* view_stream_new(const char* data, gint64 start, gint64 end);

ssize_t view_read(GMimeStream* s, char* buf, size_t len) {
  auto* v = reinterpret_cast<AstelViewStream*>(s);
  if (s->position >= s->bound_end) return 0;
  size_t n = std::min<gint64>(len, s->bound_end - s->position);
  std::memcpy(buf, v->data + s->position, n);
  s->position += n;
  return static_cast<ssize_t>(n);
}
ssize_t view_write(GMimeStream*, const char*, size_t) { return -1; }
int ok_int(GMimeStream*) { return 0; }
gboolean view_eos(GMimeStream* s) { return s->position >= s->bound_end; }
int view_reset(GMimeStream* s) {
  s->position = s->bound_start;
  return 0;
}
gint64 view_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
  gint64 p = whence == GMIME_STREAM_SEEK_SET ? s->bound_start + offset
             : whence == GMIME_STREAM_SEEK_CUR ? s->position + offset
                                               : s->bound_end + offset;
  if (p < s->bound_start || p > s->bound_end) return -1;
  s->position = p;
  return p;
}
gint64 view_tell(GMimeStream* s) { return s->position; }
gint64 view_length(GMimeStream* s) { return s->bound_end - s->bound_start; }
GMimeStream* view_substream(GMimeStream* s, gint64 start, gint64 end) {
  return view_stream_new(reinterpret_cast<AstelViewStream*>(s)->data, start, end);
}

GMimeStream* view_stream_new(const char* data, gint64 start, gint64 end) {
  auto* v = static_cast<AstelViewStream*>(g_object_new(astel_view_stream_get_type(), nullptr));
  v->data = data;
  g_mime_stream_construct(GMIME_STREAM(v), start, end);
  return GMIME_STREAM(v);
}

ssize_t sink_write(GMimeStream* s, const char* buf, size_t len) {
  auto* k = reinterpret_cast<AstelSinkStream*>(s);
  k->out->append(buf, len);
  s->position += len;
  return static_cast<ssize_t>(len);
}
ssize_t sink_read(GMimeStream*, char*, size_t) { return -1; }
gboolean sink_eos(GMimeStream*) { return TRUE; }
gint64 sink_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 sink_tell(GMimeStream* s) { return s->position; }
gint64 sink_length(GMimeStream*) { return -1; }
GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

}  // namespace

extern "C" {
static void astel_view_stream_class_init(AstelViewStreamClass* klass) {
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  c->read = view_read;
  c->write = view_write;
  c->flush = ok_int;
  c->close = ok_int;
  c->eos = view_eos;
  c->reset = view_reset;
  c->seek = view_seek;
  c->tell = view_tell;
  c->length = view_length;
  c->substream = view_substream;
}
static void astel_view_stream_init(AstelViewStream*) {}
static void astel_sink_stream_class_init(AstelSinkStreamClass* klass) {
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  c->read = sink_read;
  c->write = sink_write;
  c->flush = ok_int;
  c->close = ok_int;
  c->eos = sink_eos;
  c->reset = ok_int;
  c->seek = sink_seek;
  c->tell = sink_tell;
  c->length = sink_length;
  c->substream = sink_substream;
}
static void astel_sink_stream_init(AstelSinkStream*) {}
}

namespace astel::mime {

namespace {

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string rfc5322_date(std::time_t t) {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string random_message_id(const std::string& domain) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int());
  }
  std::string id;
  for (unsigned char b : raw) id += fmt::format("{:02x}", b);
  return id + "@" + domain;
}

// Text in its canonical form (RFC 2049): every line ends in CRLF, whichever transfer encoding is chosen.
std::string crlf_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A text part with its charset set explicitly and the transfer encoding chosen from its content.
GMimeTextPart* text_part(const char* subtype, const std::string& text) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  g_mime_text_part_set_text(part, crlf_lines(text).c_str());
  g_mime_text_part_set_charset(part, "utf-8");
  GMimePart* p = GMIME_PART(part);
  // GMime answers "default" for plain ASCII, which writes no header at all; the part states 7bit.
  GMimeContentEncoding encoding = g_mime_part_get_best_content_encoding(p, GMIME_ENCODING_CONSTRAINT_7BIT);
  if (encoding == GMIME_CONTENT_ENCODING_DEFAULT) encoding = GMIME_CONTENT_ENCODING_7BIT;
  g_mime_part_set_content_encoding(p, encoding);
  return part;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// One parameter in RFC 2231 form, "name*0*=utf-8''..." continued in pieces that keep lines short;
// every byte outside the attribute characters is percent-encoded, so no control byte reaches the header.
std::string rfc2231_parameter(std::string_view name, std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr size_t kPiece = 60;
  std::vector<std::string> pieces(1);
  for (unsigned char c : value) {
    std::string enc;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      enc.push_back(static_cast<char>(c));
    } else {
      enc = {'%', hex[c >> 4], hex[c & 15]};
    }
    if (pieces.back().size() + enc.size() > kPiece) pieces.emplace_back();
    pieces.back() += enc;
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ";\n\t";
    out += pieces.size() == 1 ? fmt::format("{}*=", name) : fmt::format("{}*{}*=", name, i);
    if (i == 0) out += "utf-8''";
    out += pieces[i];
  }
  return out;
}

// Appends an encoded parameter to a header GMime has formatted.
void append_raw_parameter(GMimeObject* part, const char* header, std::string_view name, std::string_view value) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  GMimeHeader* h = g_mime_header_list_get_header(headers, header);
  if (h == nullptr) return;
  const char* formatted = g_mime_header_get_raw_value(h);
  std::string raw = formatted ? formatted : std::string(" ") + g_mime_header_get_value(h);
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  raw += ";\n\t" + rfc2231_parameter(name, value) + "\n";
  g_mime_header_set_raw_value(h, raw.c_str());
}

// A name that GMime would write as it is, yet a reader would not read back as written: with control
// characters (GMime quotes an ASCII value as it is, CR and LF included) or with "=?" (readers decode
// encoded words even inside quotes). Such a name, and any non-ASCII one, goes out as RFC 2231 in
// utf-8, written by us.
bool needs_rfc2231(std::string_view name) {
  return has_control(name) || !is_ascii_text(name) || name.find("=?") != std::string_view::npos;
}

bool is_message_type(GMimeContentType* type) {
  return g_ascii_strcasecmp(g_mime_content_type_get_media_type(type), "message") == 0 &&
         g_ascii_strcasecmp(g_mime_content_type_get_media_subtype(type), "rfc822") == 0;
}

struct MessageForm {
  std::string bytes;  // CRLF line ends
  GMimeContentEncoding encoding;
};

// An attached message may only be sent 7bit or 8bit (RFC 2046 §5.2.1): as lines of at most 998
// octets ending in CRLF (a bare LF is taken as a line end), with no NUL and no bare CR, and 8bit only
// where the server takes it. None when the bytes do not allow it.
std::optional<MessageForm> message_form(const std::string& content, Transfer transfer) {
  if (content.find('\0') != std::string::npos) return std::nullopt;
  for (size_t i = content.find('\r'); i != std::string::npos; i = content.find('\r', i + 1)) {
    if (i + 1 == content.size() || content[i + 1] != '\n') return std::nullopt;
  }
  std::string bytes = crlf_lines(content);
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    if (end - start > 998) return std::nullopt;
    start = end + 2;
  }
  if (is_ascii_text(bytes)) return MessageForm{std::move(bytes), GMIME_CONTENT_ENCODING_7BIT};
  if (transfer == Transfer::SevenBit) return std::nullopt;
  return MessageForm{std::move(bytes), GMIME_CONTENT_ENCODING_8BIT};
}

GMimeContentType* attachment_type(const DraftAttachment& a) {
  GMimeContentType* type = nullptr;
  if (a.mime_type && is_media_type(*a.mime_type)) type = g_mime_content_type_parse(nullptr, a.mime_type->c_str());
  if (type == nullptr) type = g_mime_content_type_new("application", "octet-stream");
  return type;
}

struct AttachmentPart {
  GMimePart* part;
  bool eight_bit;
};

AttachmentPart attachment_part(const DraftAttachment& a, Transfer transfer) {
  Ref<GMimeContentType> type(attachment_type(a));
  std::optional<MessageForm> message;
  if (is_message_type(type.get())) {
    message = message_form(a.content, transfer);
    // Not sendable as a message: its bytes go as data, under its name.
    if (!message) type.reset(g_mime_content_type_new("application", "octet-stream"));
  }
  GMimePart* part = g_mime_part_new_with_type(g_mime_content_type_get_media_type(type.get()),
                                              g_mime_content_type_get_media_subtype(type.get()));
  // Keep any parameters the interface reported (charset of a text file, for instance).
  GMimeParamList* params = g_mime_content_type_get_parameters(type.get());
  for (int i = 0; params && i < g_mime_param_list_length(params); ++i) {
    GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
    g_mime_content_type_set_parameter(g_mime_object_get_content_type(GMIME_OBJECT(part)),
                                      g_mime_param_get_name(param), g_mime_param_get_value(param));
  }

  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  // A received attachment's name comes from its sender and may hold any byte.
  const bool encoded_name = needs_rfc2231(a.filename);
  if (!encoded_name) g_mime_part_set_filename(part, a.filename.c_str());

  GMimeContentEncoding encoding;
  if (message) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message->bytes.data(), message->bytes.size()));
    Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
    encoding = message->encoding;
  } else {
    Ref<GMimeStream> stream(view_stream_new(a.content.data(), 0, static_cast<gint64>(a.content.size())));
    Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
    // 7bit only for content without line ends: the wire form would turn a bare LF into CRLF.
    encoding = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
    if (encoding != GMIME_CONTENT_ENCODING_7BIT || a.content.find_first_of("\r\n") != std::string::npos) {
      encoding = GMIME_CONTENT_ENCODING_BASE64;
    }
  }
  g_mime_part_set_content_encoding(part, encoding);
  if (encoded_name) {
    // Last: any later change to the part's type or disposition would have GMime format them again.
    append_raw_parameter(GMIME_OBJECT(part), "Content-Type", "name", a.filename);
    append_raw_parameter(GMIME_OBJECT(part), "Content-Disposition", "filename", a.filename);
  }
  return {part, encoding == GMIME_CONTENT_ENCODING_8BIT};
}

}  // namespace

bool is_media_type(std::string_view s) {
  size_t semi = s.find(';');
  std::string_view main = s.substr(0, semi);
  size_t slash = main.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == main.size()) return false;
  for (size_t i = 0; i < main.size(); ++i) {
    if (i != slash && !is_token_char(main[i])) return false;
  }
  if (semi == std::string_view::npos) return true;
  // Parameters: ; name=token or ; name="quoted"
  std::string_view rest = s.substr(semi);
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  };
  while (i < rest.size()) {
    if (rest[i] != ';') return false;
    ++i;
    skip_ws();
    size_t name_start = i;
    while (i < rest.size() && is_token_char(rest[i])) ++i;
    if (i == name_start || i >= rest.size() || rest[i] != '=') return false;
    ++i;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        if (static_cast<unsigned char>(rest[i]) < 0x20) return false;
        if (rest[i] == '\\') ++i;
        ++i;
      }
      if (i >= rest.size()) return false;
      ++i;
    } else {
      size_t v = i;
      while (i < rest.size() && is_token_char(rest[i])) ++i;
      if (i == v) return false;
    }
    skip_ws();
  }
  return true;
}

std::optional<std::string> first_bad_recipient(const std::vector<std::string>& to, const std::vector<std::string>& cc) {
  for (const auto* list : {&to, &cc}) {
    for (const auto& entry : *list) {
      if (auto m = parse_mailbox(entry); !m) return fmt::format("Неверный адрес получателя «{}»: {}", entry, m.error());
    }
  }
  return std::nullopt;
}

namespace {

// A draft kept on the server is not sent: a recipient still being typed is left out, and none is needed.
enum class Purpose { Send, Draft };

std::string address_field(std::string_view name, const std::vector<Mailbox>& list) {
  HeaderWriter field(name);
  for (const auto& m : list) field.mailbox(m.name, m.address);
  return field.field();
}

std::string plain_field(std::string_view name, std::string_view value) {
  return HeaderWriter(name).verbatim(value).field();
}

tl::expected<BuiltMessage, std::string> build(const Draft& d, Purpose purpose, Transfer transfer) {
  ensure_gmime_initialized();
  auto fail = [](std::string t) { return tl::unexpected(std::move(t)); };

  // Refused rather than cut: every reader would end the field or the text at the NUL.
  if (auto field = field_with_nul(d)) return fail(nul_refusal(*field));
  std::string from_text = d.from_name && !d.from_name->empty() ? *d.from_name + " <" + d.from_email + ">" : d.from_email;
  auto from = parse_mailbox(from_text);
  if (!from) return fail("Неверный адрес отправителя: " + from.error());

  // Values copied into headers must not carry a line break: that would add headers of its own.
  if (has_line_break(d.subject)) return fail("Заголовок Subject содержит перевод строки");
  if (purpose == Purpose::Send) {
    if (auto bad = first_bad_recipient(d.to, d.cc)) return fail(std::move(*bad));
  }
  std::vector<Mailbox> to, cc;
  for (const auto& [entries, parsed] : {std::pair{&d.to, &to}, std::pair{&d.cc, &cc}}) {
    for (const auto& entry : *entries) {
      if (auto m = parse_mailbox(entry)) parsed->push_back(std::move(*m));
    }
  }
  if (d.in_reply_to && has_line_break(*d.in_reply_to)) return fail("Заголовок In-Reply-To содержит перевод строки");
  if (d.references && has_line_break(*d.references)) return fail("Заголовок References содержит перевод строки");
  if (purpose == Purpose::Send && to.empty() && cc.empty()) return fail("missing destination address, invalid envelope");

  bool html = d.body_html && !d.body_html->empty();
  bool eight_bit = false;
  Ref<GMimeObject> body(GMIME_OBJECT(text_part("plain", d.body_text)));
  if (html) {
    Ref<GMimeMultipart> alt(g_mime_multipart_new_with_subtype("alternative"));
    g_mime_multipart_add(alt.get(), body.get());
    g_mime_multipart_add(alt.get(), Ref<GMimeObject>(GMIME_OBJECT(text_part("html", *d.body_html))).get());
    body.reset(GMIME_OBJECT(alt.release()));
  }
  if (!d.attachments.empty()) {
    Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), body.get());
    for (const auto& a : d.attachments) {
      auto [part, part_eight_bit] = attachment_part(a, transfer);
      g_mime_multipart_add(mixed.get(), Ref<GMimeObject>(GMIME_OBJECT(part)).get());
      eight_bit = eight_bit || part_eight_bit;
    }
    body.reset(GMIME_OBJECT(mixed.release()));
  }

  BuiltMessage out;
  out.sender = from->address;
  for (const auto& m : to) out.recipients.push_back(m.address);
  for (const auto& m : cc) out.recipients.push_back(m.address);
  out.eight_bit = eight_bit;
  size_t estimate = 4096 + d.body_text.size() * 3 + (html ? d.body_html->size() * 3 : 0);
  for (const auto& a : d.attachments) estimate += a.content.size() / 57 * 78 + 512 + a.filename.size() * 3;
  out.bytes.reserve(estimate);

  // The message's own header fields are ours; GMime writes the body with its part headers.
  out.bytes += address_field("From", {*from});
  out.bytes += HeaderWriter("Subject").text(d.subject).field();
  if (!to.empty()) out.bytes += address_field("To", to);
  if (!cc.empty()) out.bytes += address_field("Cc", cc);
  if (d.in_reply_to && !d.in_reply_to->empty()) out.bytes += plain_field("In-Reply-To", *d.in_reply_to);
  if (d.references && !d.references->empty()) out.bytes += plain_field("References", *d.references);
  out.bytes += plain_field("Date", rfc5322_date(std::time(nullptr)));
  out.bytes += plain_field("Message-Id", "<" + random_message_id(from->domain) + ">");
  out.bytes += plain_field("MIME-Version", "1.0");

  auto* sink = static_cast<AstelSinkStream*>(g_object_new(astel_sink_stream_get_type(), nullptr));
  sink->out = &out.bytes;
  g_mime_stream_construct(GMIME_STREAM(sink), 0, -1);
  Ref<GMimeStream> sink_ref(GMIME_STREAM(sink));
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  ssize_t written = g_mime_object_write_to_stream(body.get(), options, sink_ref.get());
  g_mime_format_options_free(options);
  if (written < 0) return fail("internal client error: message could not be written");
  // The last line ends too, as the server stores it and the Sent copy must match.
  if (!out.bytes.ends_with("\r\n")) out.bytes += "\r\n";
  return out;
}

}  // namespace

tl::expected<BuiltMessage, std::string> build_message(const Draft& draft, Transfer transfer) {
  return build(draft, Purpose::Send, transfer);
}

tl::expected<std::string, std::string> build_draft_message(const Draft& draft) {
  return ASTEL_TRY(build(draft, Purpose::Draft, Transfer::EightBit)).bytes;
}

}  // namespace astel::mime
