// The outgoing message as compose stores it in the outbox and the builder reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace astel {

struct DraftAttachment {
  std::string filename;
  std::optional<std::string> mime_type;
  std::string content;  // raw bytes
  bool operator==(const DraftAttachment&) const = default;
};

struct Draft {
  int64_t account_id = 0;
  std::optional<std::string> from_name;
  std::string from_email;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::vector<DraftAttachment> attachments;
  bool operator==(const Draft&) const = default;
};

// A NUL has no place in mail: header fields and text parts end at it wherever they are read. The
// composer's name of the first text field that holds one, for a Draft and the composer's DraftIn
// alike; none when no field does. Attachment contents are bytes and may hold any.
template <typename D>
std::optional<std::string_view> field_with_nul(const D& d) {
  auto has = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  auto any = [&](const std::vector<std::string>& list) {
    for (const auto& s : list)
      if (has(s)) return true;
    return false;
  };
  if (d.from_name && has(*d.from_name)) return "Имя отправителя";
  if (has(d.from_email)) return "Адрес отправителя";
  if (any(d.to)) return "Кому";
  if (any(d.cc)) return "Копия";
  if (has(d.subject)) return "Тема";
  if (has(d.body_text) || (d.body_html && has(*d.body_html))) return "Текст письма";
  if (d.in_reply_to && has(*d.in_reply_to)) return "In-Reply-To";
  if (d.references && has(*d.references)) return "References";
  for (const auto& a : d.attachments) {
    if (has(a.filename)) return "Имя вложения";
    if (a.mime_type && has(*a.mime_type)) return "Тип вложения";
  }
  return std::nullopt;
}

// "Недопустимый символ NUL в поле «{field}»": the refusal of such a message.
std::string nul_refusal(std::string_view field);

// The stored form: one compact JSON object with the eleven keys in field order; attachment
// content as an array of byte values. Written by hand so tens of megabytes stream straight out.
std::string draft_to_json(const Draft& draft);

// Reads the stored form (or the eleven values as an array). Errors read
// "<what> at line <l> column <c>", e.g. "missing field `fromEmail` at line 1 column 15".
tl::expected<Draft, std::string> draft_from_json(std::string_view bytes);

}  // namespace astel
