/*
 * Turns a Draft into its stored JSON text and reads that text back. The writer appends to one
 * reserved string through small put_ helpers, escaping texts and writing attachment bytes as
 * decimal numbers, so no JSON tree is built. The reader walks the text with json::Reader and
 * accepts either an object keyed by kDraftFields or an array of the eleven values in the same
 * order. Both forms go through read_draft_field, so a field's index in the table, its case number
 * and its array position must stay aligned.
 */
#include "models/draft.h"

#include <array>
#include <iterator>

#include <fmt/format.h>
#include <utf8.h>

#include "util/json_reader.h"

namespace astel {

namespace {

// ---- writer ----

void put_string(std::string& out, std::string_view s) {
  // Invalid UTF-8 is rewritten into a local copy with utfcpp's replacement character and s is
  // pointed at it, so the output is valid UTF-8 and a valid input is never copied.
  std::string valid;
  if (!utf8::is_valid(s.begin(), s.end())) {
    utf8::replace_invalid(s.begin(), s.end(), std::back_inserter(valid));
    s = valid;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Reading as unsigned char keeps bytes 0x80 and up positive: they pass through raw as parts of
  // UTF-8 sequences, and only 0x00..0x1F are escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void put_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) put_string(out, *s);
  else out += "null";
}

void put_list(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    put_string(out, v[i]);
  }
  out.push_back(']');
}

void put_bytes(std::string& out, const std::string& bytes) {
  // Decimal texts of all 256 byte values, built once on first use, so each byte costs one lookup
  // and one append, e.g. bytes 0x00 0xFF write [0,255].
  static const auto table = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[i] = std::to_string(i);
    return t;
  }();
  out.push_back('[');
  bool first = true;
  for (unsigned char b : bytes) {
    if (!first) out.push_back(',');
    first = false;
    out += table[b];
  }
  out.push_back(']');
}

// ---- reader ----

using json::Field;
using json::Reader;

// The element after the first of an array form: a comma, or the closing bracket that ends it too soon.
void next_element(Reader& r, size_t count, const char* type) {
  // count is the number of elements read so far, so a Draft given as [7,null] reports "invalid
  // length 2, expected struct Draft with 11 elements".
  int c = r.next("EOF while parsing a list");
  if (c == ']') r.fail(fmt::format("invalid length {}, expected {}", count, type));
  if (c != ',') r.fail("expected `,` or `]`");
  r.bump();
}

// After the last element of an array form: its closing bracket.
void close_array_form(Reader& r) {
  int c = r.next("EOF while parsing a list");
  if (c == ']') {
    r.bump();
    return;
  }
  // A comma after the last element counts as a trailing comma only when ] follows it; a further
  // value or any other character reports trailing characters.
  if (c == ',') {
    r.bump();
    if (r.next("EOF while parsing a list") == ']') r.fail("trailing comma");
  }
  r.fail("trailing characters");
}

// Entry order is the index read_attachment_field switches on and the order of the array form;
// entries flagged true must be present in the object form.
constexpr std::array<Field, 3> kAttachmentFields = {{{"filename", true}, {"mimeType"}, {"content", true}}};

void read_attachment_field(Reader& r, DraftAttachment& a, size_t index) {
  switch (index) {
    case 0: a.filename = r.read_string(); break;
    case 1: a.mime_type = r.read_opt_string(); break;
    case 2: a.content = r.read_bytes(); break;
  }
}

DraftAttachment read_attachment(Reader& r, int depth) {
  DraftAttachment a;
  // The first significant character picks the form: [ reads exactly three values by position,
  // anything else goes to read_fields as an object.
  if (r.next("EOF while parsing a value") == '[') {
    constexpr const char* kType = "struct DraftAttachment with 3 elements";
    r.bump();
    // An empty array is caught here because next_element only looks between elements; [] reports
    // "invalid length 0".
    if (r.next("EOF while parsing a list") == ']') r.fail(fmt::format("invalid length 0, expected {}", kType));
    for (size_t i = 0; i < 3; ++i) {
      if (i > 0) next_element(r, i, kType);
      read_attachment_field(r, a, i);
    }
    close_array_form(r);
    return a;
  }
  // depth is passed through to read_fields; attachments are read at 2, from inside the draft's
  // attachments list.
  json::read_fields(r, "struct DraftAttachment", depth, kAttachmentFields,
                    [&](size_t i) { read_attachment_field(r, a, i); });
  return a;
}

// This order drives both read forms and matches draft_to_json's key order, so a written draft
// reads back.
constexpr std::array<Field, 11> kDraftFields = {{{"accountId", true},
                                                 {"fromName"},
                                                 {"fromEmail", true},
                                                 {"to"},
                                                 {"cc"},
                                                 {"subject"},
                                                 {"bodyText"},
                                                 {"bodyHtml"},
                                                 {"inReplyTo"},
                                                 {"references"},
                                                 {"attachments"}}};

void read_draft_field(Reader& r, Draft& d, size_t index) {
  switch (index) {
    case 0: d.account_id = r.read_i64(); break;
    case 1: d.from_name = r.read_opt_string(); break;
    case 2: d.from_email = r.read_string(); break;
    case 3: d.to = r.read_string_list(); break;
    case 4: d.cc = r.read_string_list(); break;
    case 5: d.subject = r.read_string(); break;
    case 6: d.body_text = r.read_string(); break;
    case 7: d.body_html = r.read_opt_string(); break;
    case 8: d.in_reply_to = r.read_opt_string(); break;
    case 9: d.references = r.read_opt_string(); break;
    case 10: r.each_element("a sequence", [&](size_t) { d.attachments.push_back(read_attachment(r, 2)); }); break;
  }
}

Draft read_draft(Reader& r) {
  Draft d;
  if (r.next("EOF while parsing a value") == '[') {
    constexpr const char* kType = "struct Draft with 11 elements";
    r.bump();
    if (r.next("EOF while parsing a list") == ']') r.fail(fmt::format("invalid length 0, expected {}", kType));
    for (size_t i = 0; i < kDraftFields.size(); ++i) {
      if (i > 0) next_element(r, i, kType);
      read_draft_field(r, d, i);
    }
    close_array_form(r);
    return d;
  }
  json::read_fields(r, "struct Draft", 0, kDraftFields, [&](size_t i) { read_draft_field(r, d, i); });
  return d;
}

}  // namespace

std::string draft_to_json(const Draft& d) {
  std::string out;
  // Reserved guess of the final size, so large bodies don't regrow the string: each attachment
  // byte takes at most four characters with its comma, e.g. "255,".
  size_t estimate = 256 + d.subject.size() + d.body_text.size() + (d.body_html ? d.body_html->size() : 0);
  for (const auto& a : d.attachments) estimate += 64 + a.filename.size() + a.content.size() * 4;
  out.reserve(estimate);
  out += "{\"accountId\":";
  out += std::to_string(d.account_id);
  out += ",\"fromName\":";
  put_opt(out, d.from_name);
  out += ",\"fromEmail\":";
  put_string(out, d.from_email);
  out += ",\"to\":";
  put_list(out, d.to);
  out += ",\"cc\":";
  put_list(out, d.cc);
  out += ",\"subject\":";
  put_string(out, d.subject);
  out += ",\"bodyText\":";
  put_string(out, d.body_text);
  out += ",\"bodyHtml\":";
  put_opt(out, d.body_html);
  out += ",\"inReplyTo\":";
  put_opt(out, d.in_reply_to);
  out += ",\"references\":";
  put_opt(out, d.references);
  out += ",\"attachments\":[";
  for (size_t i = 0; i < d.attachments.size(); ++i) {
    const auto& a = d.attachments[i];
    if (i) out.push_back(',');
    out += "{\"filename\":";
    put_string(out, a.filename);
    out += ",\"mimeType\":";
    put_opt(out, a.mime_type);
    out += ",\"content\":";
    put_bytes(out, a.content);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

tl::expected<Draft, std::string> draft_from_json(std::string_view bytes) {
  // The record is the user's own message, never a secret: its errors may name the values read.
  auto d = json::read_document<Draft>(bytes, json::Quote::Values, read_draft);
  // at_line_column turns the reader's position in these same bytes into the "at line l column c"
  // suffix.
  if (!d) return tl::unexpected(json::at_line_column(d.error(), bytes));
  return std::move(*d);
}

// field is the label returned by field_with_nul, placed between the guillemets.
std::string nul_refusal(std::string_view field) { return fmt::format("Недопустимый символ NUL в поле «{}»", field); }

}  // namespace astel
