// Turns a Draft into an Internet message (CRLF line ends) and its SMTP envelope.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "models/draft.h"

namespace astel::mime {

struct BuiltMessage {
  std::string sender;                   // envelope sender: the From address
  std::vector<std::string> recipients;  // every To address, then every Cc address
  std::string bytes;                    // header lines, an empty line, the body
};

// Headers: From, Subject, To, Cc, In-Reply-To, References, Date (UTC, +0000), Message-ID (random, at
// the sender's domain), MIME-Version, then the body's. Errors:
// "Неверный адрес отправителя: {parser text}", "Неверный адрес получателя «{entry}»: {parser text}"
// (To and Cc alike), "Заголовок {name} содержит перевод строки" (Subject, In-Reply-To, References),
// "missing destination address, invalid envelope". An attachment's file name is never refused: one
// holding CR, LF or another control character goes out RFC 2231-encoded, so it reaches no header raw.
tl::expected<BuiltMessage, std::string> build_message(const Draft& draft);

// "Неверный адрес получателя «{entry}»: {parser text}" for the first To or Cc entry that does not parse.
std::optional<std::string> first_bad_recipient(const std::vector<std::string>& to, const std::vector<std::string>& cc);

// The bytes of a draft to keep on the server: as build_message, except that a To or Cc entry that does
// not parse is left out and a draft without any recipient is built too.
tl::expected<std::string, std::string> build_draft_message(const Draft& draft);

// True when the text is a media type "type/subtype" with optional parameters (RFC 2045 tokens).
bool is_media_type(std::string_view text);

}  // namespace astel::mime
