/*
 * Turns the composer's JSON into a Draft and queues it in the outbox, or reopens a failed outbox
 * row as composer JSON. draft_in_from_json reads the argument strictly. In compose_send,
 * refuse_nul and the recipient checks reject bad input before draft_from_input decodes the base64
 * attachments. The Draft is then serialised by draft_to_json and inserted as a row due at
 * outbox_send_after's time. compose_reopen runs the other way, through draft_from_json and
 * draft_in_json, which re-encodes the attachments.
 */
#include "commands/compose.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/mime/build.h"
#include "storage/database.h"
#include "storage/outbox.h"
#include "util/base64.h"
#include "util/json_args.h"
#include "util/text.h"
#include "util/time.h"
#include "util/try.h"

namespace astel {

namespace {

using json_args::Read;

// Whitespace-only entries don't count, so a To list of [" "] is treated as having no recipient.
bool has_visible_text(const std::string& s) { return !trim_whitespace(s).empty(); }

// Absent optionals become JSON null rather than being left out, so every key in draft_in_json is
// present.
nlohmann::ordered_json opt_text_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Filename and content are required and mimeType may be missing; a failure here becomes the error
// text of the whole draft argument.
Read<DraftAttachmentIn> attachment_in_from_json(const nlohmann::json& v) {
  auto o = ASTEL_TRY(json_args::ObjectReader::open(v, "struct DraftAttachmentIn"));
  DraftAttachmentIn a;
  o.required("filename", a.filename, json_args::read_text);
  o.optional("mimeType", a.mime_type, json_args::read_opt_text);
  o.required("content", a.content, json_args::read_text);
  ASTEL_TRY(o.finish());
  return a;
}

Read<std::vector<DraftAttachmentIn>> attachments_in_from_json(const nlohmann::json& v) {
  return json_args::read_list<DraftAttachmentIn>(v, attachment_in_from_json);
}

}  // namespace

// Only accountId and fromEmail are required; every field left out keeps its DraftIn default (empty
// text, empty list or none).
tl::expected<DraftIn, std::string> draft_in_from_json(const nlohmann::json& v) {
  using namespace json_args;
  auto o = ASTEL_TRY(ObjectReader::open(v, "struct DraftIn"));
  DraftIn d;
  o.required("accountId", d.account_id, read_i64);
  o.optional("fromName", d.from_name, read_opt_text);
  o.required("fromEmail", d.from_email, read_text);
  o.optional("to", d.to, read_text_list);
  o.optional("cc", d.cc, read_text_list);
  o.optional("subject", d.subject, read_text);
  o.optional("bodyText", d.body_text, read_text);
  o.optional("bodyHtml", d.body_html, read_opt_text);
  o.optional("inReplyTo", d.in_reply_to, read_opt_text);
  o.optional("references", d.references, read_opt_text);
  o.optional("attachments", d.attachments, attachments_in_from_json);
  ASTEL_TRY(o.finish());
  return d;
}

PayloadResult<void> refuse_nul(const DraftIn& in) {
  if (auto field = field_with_nul(in)) return tl::unexpected(error_payload_new("INVALID", nul_refusal(*field)));
  return {};
}

PayloadResult<Draft> draft_from_input(DraftIn in) {
  Draft d;
  d.account_id = in.account_id;
  d.from_name = std::move(in.from_name);
  d.from_email = std::move(in.from_email);
  d.to = std::move(in.to);
  d.cc = std::move(in.cc);
  d.subject = std::move(in.subject);
  d.body_text = std::move(in.body_text);
  d.body_html = std::move(in.body_html);
  d.in_reply_to = std::move(in.in_reply_to);
  d.references = std::move(in.references);
  d.attachments.reserve(in.attachments.size());
  for (auto& a : in.attachments) {
    // Each attachment's text is replaced by its decoded bytes; for example "aGk=" decodes to the
    // two bytes "hi".
    auto bytes = base64_decode(a.content);
    if (!bytes) {
      return tl::unexpected(error_payload_with_message(
          "INVALID", fmt::format("Не удалось декодировать вложение «{}»: {}", a.filename, bytes.error())));
    }
    // Swapping with an empty string frees the buffer, so a large attachment is not held as text
    // and as bytes at the same time.
    std::string().swap(a.content);  // the base64 text is no longer needed
    d.attachments.push_back({std::move(a.filename), std::move(a.mime_type), std::move(*bytes)});
  }
  return d;
}

int64_t outbox_send_after(int64_t now, std::optional<int64_t> undo_seconds, std::optional<int64_t> send_at) {
  if (send_at) return *send_at;
  // Sending at once is allowed: an undo of 90 clamps to 60 (now + 60), an undo of -5 clamps to 0
  // (due now), and no undo gives now + 10. A given send_at wins over both, even when it is in the
  // past.
  int64_t delay = undo_seconds ? std::clamp<int64_t>(*undo_seconds, 0, 60) : 10;
  return now + delay;
}

PayloadResult<int64_t> compose_send(Database& db, DraftIn in, std::optional<int64_t> undo_seconds,
                                    std::optional<int64_t> send_at) {
  ASTEL_TRY(refuse_nul(in));
  bool any_recipient = false;
  // Only To is checked for a visible entry; a message with Cc entries alone is still refused.
  for (const auto& t : in.to) any_recipient = any_recipient || has_visible_text(t);
  if (!any_recipient) return tl::unexpected(error_payload_new("INVALID", "Укажите хотя бы одного получателя"));
  // Refused here, while the composer is still open with the text, not by the outbox after it closed.
  if (auto bad = mime::first_bad_recipient(in.to, in.cc)) return tl::unexpected(error_payload_with_message("BUILD_ERROR", *bad));

  // From here on `in` is moved from, so every check that reads it must come before this line.
  auto draft = ASTEL_TRY(draft_from_input(std::move(in)));

  int64_t send_after = outbox_send_after(unix_now(), undo_seconds, send_at);

  std::string bytes;
  // A throw from draft_to_json becomes a SERIALIZE payload instead of escaping the command.
  try {
    bytes = draft_to_json(draft);
  } catch (const std::exception& e) {
    return tl::unexpected(
        error_payload_with_message("SERIALIZE", fmt::format("Не удалось сериализовать черновик: {}", e.what())));
  }
  // The serialised bytes now hold the attachments, so the decoded copies are dropped before the
  // database write.
  draft.attachments.clear();

  // unix_now is read again for the creation time, so it can be a second later than the time
  // send_after was based on.
  auto id = insert_outbox_row(db, draft.account_id, bytes, send_after, unix_now());
  if (!id) return tl::unexpected(app_error_to_payload(id.error()));
  return *id;
}

Result<bool> compose_cancel(Database& db, int64_t outbox_id) { return cancel_queued_outbox_row(db, outbox_id); }

nlohmann::ordered_json draft_in_json(const Draft& d) {
  nlohmann::ordered_json j;
  j["accountId"] = d.account_id;
  j["fromName"] = opt_text_json(d.from_name);
  j["fromEmail"] = d.from_email;
  j["to"] = d.to;
  j["cc"] = d.cc;
  j["subject"] = d.subject;
  j["bodyText"] = d.body_text;
  j["bodyHtml"] = opt_text_json(d.body_html);
  j["inReplyTo"] = opt_text_json(d.in_reply_to);
  j["references"] = opt_text_json(d.references);
  // The array is created even when there are no attachments, so the key is [] rather than null.
  auto& attachments = j["attachments"] = nlohmann::ordered_json::array();
  for (const auto& a : d.attachments) {
    attachments.push_back({{"filename", a.filename}, {"mimeType", opt_text_json(a.mime_type)},
                           {"content", base64_encode(a.content)}});
  }
  return j;
}

PayloadResult<nlohmann::ordered_json> compose_reopen(Database& db, int64_t outbox_id) {
  // Only a failed row yields stored text; any other row, or an unknown id, comes back empty and
  // becomes NOT_FOUND.
  auto raw = failed_outbox_raw_form(db, outbox_id);
  if (!raw) return tl::unexpected(app_error_to_payload(raw.error()));
  if (!*raw) return tl::unexpected(error_payload_new("NOT_FOUND", "Неотправленное письмо не найдено"));
  // A stored form that no longer parses is answered as INVALID with the parser's reason, not as
  // NOT_FOUND.
  auto draft = draft_from_json(**raw);
  if (!draft) return tl::unexpected(error_payload_with_message("INVALID", "Битый черновик: " + draft.error()));
  return draft_in_json(*draft);
}

}  // namespace astel
