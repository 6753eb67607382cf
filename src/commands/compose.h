// Handing a finished message to the outbox (with the undo window or a set time) and withdrawing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "models/draft.h"
#include "models/error.h"

namespace astel {

class Database;

struct DraftAttachmentIn {
  std::string filename;
  std::optional<std::string> mime_type;
  std::string content;  // base64
};

// The composer's message as the interface sends it; like Draft but attachment content in base64.
struct DraftIn {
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
  std::vector<DraftAttachmentIn> attachments;
};

// Reads the `draft` argument; the error is the reason for the shell's invalid-args text,
// e.g. "missing field `fromEmail`", "duplicate field `to`" (also inside an attachment).
tl::expected<DraftIn, std::string> draft_in_from_json(const nlohmann::json& v);

// A NUL in any text field (field_with_nul): INVALID "Недопустимый символ NUL в поле «{field}»", before
// anything else is looked at, so nothing is queued or saved and nothing is cut.
PayloadResult<void> refuse_nul(const DraftIn& in);

// Moves every field over and decodes each attachment (strict base64). The first that does not decode:
// INVALID "Не удалось декодировать вложение «{filename}»: {decoder text}".
PayloadResult<Draft> draft_from_input(DraftIn in);

// When a queued message becomes due: sendAt as given, else now + undoSeconds clamped to 0..60, else now + 10.
int64_t outbox_send_after(int64_t now, std::optional<int64_t> undo_seconds, std::optional<int64_t> send_at);

// Stores the message as a queued outbox row and answers its id. A NUL in a field is refused first
// (refuse_nul), then a To or Cc entry that is no address: BUILD_ERROR "Неверный адрес получателя «{entry}»: {parser text}".
PayloadResult<int64_t> compose_send(Database& db, DraftIn draft, std::optional<int64_t> undo_seconds,
                                    std::optional<int64_t> send_at);

// True when the row was still queued and is now cancelled; false otherwise (also for an unknown id).
Result<bool> compose_cancel(Database& db, int64_t outbox_id);

// A Draft in the DraftIn form the interface sends (attachment content in base64).
nlohmann::ordered_json draft_in_json(const Draft& draft);

// The message of an outbox row that ended failed, as a DraftIn for the composer to open again, so the
// user can mend it and send it anew. NOT_FOUND "Неотправленное письмо не найдено" for any other row.
PayloadResult<nlohmann::ordered_json> compose_reopen(Database& db, int64_t outbox_id);

}  // namespace astel
