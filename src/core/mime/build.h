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
  bool eight_bit = false;               // an attached message went 8bit: the server must offer 8BITMIME
};

// How an attached message (message/rfc822) may travel: 8bit where its bytes need it, for a server
// that offers 8BITMIME (and for IMAP); SevenBit for one that does not, where such a message goes
// as application/octet-stream in base64 instead.
enum class Transfer { EightBit, SevenBit };

// Headers: From, Subject, To, Cc, In-Reply-To, References, Date (UTC, +0000), Message-ID (random, at
// the sender's domain), MIME-Version, then the body's. Subject and display names are written as
// HeaderWriter does (encoded words where the plain text would not read back as typed). Errors:
// "Недопустимый символ NUL в поле «{field}»" (any text field, see field_with_nul),
// "Неверный адрес отправителя: {parser text}", "Неверный адрес получателя «{entry}»: {parser text}"
// (To and Cc alike), "Заголовок {name} содержит перевод строки" (Subject, In-Reply-To, References),
// "missing destination address, invalid envelope". An attachment's file name is never refused: one
// that is not plain ASCII, or holds "=?", goes out RFC 2231-encoded, so it reaches no header raw.
// An attached message goes 7bit or 8bit (see Transfer) when its bytes allow, as
// application/octet-stream in base64 under its name otherwise.
tl::expected<BuiltMessage, std::string> build_message(const Draft& draft, Transfer transfer = Transfer::EightBit);

// "Неверный адрес получателя «{entry}»: {parser text}" for the first To or Cc entry that does not parse.
std::optional<std::string> first_bad_recipient(const std::vector<std::string>& to, const std::vector<std::string>& cc);

// The bytes of a draft to keep on the server: as build_message, except that a To or Cc entry that does
// not parse is left out and a draft without any recipient is built too.
tl::expected<std::string, std::string> build_draft_message(const Draft& draft);

// True when the text is a media type "type/subtype" with optional parameters (RFC 2045 tokens).
bool is_media_type(std::string_view text);

}  // namespace astel::mime
