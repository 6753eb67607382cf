#include "core/reading/attachments.h"

#include "core/mime/parse.h"
#include "core/reading/raw_message.h"
#include "storage/messages.h"
#include "util/text.h"
#include "util/try.h"
#include "util/utf8.h"

namespace astel {
namespace {

// Extensions longer than this are taken as part of the name when shortening.
constexpr std::size_t kMaxKeptExtension = 32;

std::string_view trim_blanks_and_dots(std::string_view name) {
  for (;;) {
    std::string_view before = name;
    name = trim_whitespace(name);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name == before) return name;
  }
}

// The cut of valid UTF-8 text at no more than n bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Position of the extension's dot, or npos (a leading dot starts no extension).
std::size_t extension_dot(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtension) return std::string_view::npos;
  return dot;
}

std::string fit(std::string_view stem, std::string_view suffix, std::string_view extension, std::size_t max_bytes) {
  std::size_t tail = suffix.size() + extension.size();
  if (tail >= max_bytes) return std::string(utf8_prefix(std::string(stem) + std::string(suffix), max_bytes));
  std::string out(utf8_prefix(stem, max_bytes - tail));
  out += suffix;
  out += extension;
  return out;
}

}  // namespace

std::string sanitize_file_name(std::string_view raw, std::size_t max_bytes) {
  std::string name = to_valid_utf8(raw);
  // Trimmed before the controls are replaced, so a trailing line break goes and the extension stays.
  std::string trimmed(trim_blanks_and_dots(name));
  if (trimmed.empty()) return "attachment";
  for (char& c : trimmed) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || c == '\\' || b < 0x20 || b == 0x7F) c = '_';
  }
  if (trimmed.size() <= max_bytes) return trimmed;
  std::string_view v = trimmed;
  std::size_t dot = extension_dot(v);
  if (dot == std::string_view::npos) return fit(v, "", "", max_bytes);
  return fit(v.substr(0, dot), "", v.substr(dot), max_bytes);
}

std::string numbered_file_name(std::string_view name, unsigned n, std::size_t max_bytes) {
  std::string suffix = " (" + std::to_string(n) + ")";
  std::size_t dot = extension_dot(name);
  if (dot == std::string_view::npos) return fit(name, suffix, "", max_bytes);
  return fit(name.substr(0, dot), suffix, name.substr(dot), max_bytes);
}

PayloadResult<FetchedAttachment> fetch_attachment(Database& db, PoolRegistry& pools, int64_t attachment_id) {
  auto converted = [](const AppError& e) { return tl::unexpected(app_error_to_payload(e)); };
  auto row = get_attachment(db, attachment_id);
  if (!row) return converted(row.error());
  if (!*row) return converted(AppError::message_not_found());
  auto location = get_message_location(db, (*row)->message_id);
  if (!location) return converted(location.error());
  if (!*location) return converted(AppError::message_not_found());

  std::string raw = ASTEL_TRY(fetch_message_bytes(pools, **location));
  // The part at the row's path must still be the one the row describes: another part is never saved.
  auto part = (*row)->part_path ? mime::attachment_part_at(raw, *(*row)->part_path) : std::nullopt;
  if (!part || part->name != (*row)->filename || part->mime_type != (*row)->mime_type)
    return converted(AppError::parse("Вложение не найдено в письме"));

  FetchedAttachment out;
  if (part->name && !part->name->empty()) out.name = std::move(*part->name);
  else if ((*row)->filename && !(*row)->filename->empty()) out.name = *(*row)->filename;
  else out.name = "attachment-" + std::to_string(attachment_id);
  out.content = std::move(part->content);
  out.saved_path = (*row)->file_path;
  return out;
}

}  // namespace astel
