#include "commands/compose.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <utf8.h>

#include "storage/database.h"
#include "util/base64.h"
#include "util/json_args.h"

namespace astel {

namespace {

using json_args::Read;

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_visible_text(const std::string& s) {
  auto it = s.begin();
  while (it != s.end()) {
    char32_t c;
    try {
      c = utf8::next(it, s.end());
    } catch (const utf8::exception&) {
      return true;  // not white space, whatever it is
    }
    if (!is_white_space(c)) return true;
  }
  return false;
}

Read<std::optional<std::string>> read_opt_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = json_args::read_text(v);
  if (!t) return tl::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Read<std::vector<std::string>> read_text_list(const nlohmann::json& v) {
  if (!v.is_array()) return tl::unexpected(fmt::format("invalid type: {}, expected a sequence", json_args::describe(v)));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto t = json_args::read_text(e);
    if (!t) return tl::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Reads obj[key] with reader into field; absent keeps the default, or fails when required.
template <typename T, typename F>
std::optional<std::string> take(const nlohmann::json& obj, const char* key, bool required, T& field, F reader) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fmt::format("missing field `{}`", key);
    return std::nullopt;
  }
  auto r = reader(*it);
  if (!r) return std::move(r.error());
  field = std::move(*r);
  return std::nullopt;
}

Read<DraftAttachmentIn> attachment_in_from_json(const nlohmann::json& v) {
  if (!v.is_object()) {
    return tl::unexpected(fmt::format("invalid type: {}, expected struct DraftAttachmentIn", json_args::describe(v)));
  }
  DraftAttachmentIn a;
  if (auto e = take(v, "filename", true, a.filename, json_args::read_text)) return tl::unexpected(*e);
  if (auto e = take(v, "mimeType", false, a.mime_type, read_opt_text)) return tl::unexpected(*e);
  if (auto e = take(v, "content", true, a.content, json_args::read_text)) return tl::unexpected(*e);
  return a;
}

Read<std::vector<DraftAttachmentIn>> attachments_in_from_json(const nlohmann::json& v) {
  if (!v.is_array()) return tl::unexpected(fmt::format("invalid type: {}, expected a sequence", json_args::describe(v)));
  std::vector<DraftAttachmentIn> out;
  for (const auto& e : v) {
    auto a = attachment_in_from_json(e);
    if (!a) return tl::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

tl::expected<DraftIn, std::string> draft_in_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return tl::unexpected(fmt::format("invalid type: {}, expected struct DraftIn", json_args::describe(v)));
  DraftIn d;
  // Missing required keys are named in field order once the present ones have read.
  std::optional<std::string> e;
  if ((e = take(v, "accountId", false, d.account_id, json_args::read_i64))) return tl::unexpected(*e);
  if ((e = take(v, "fromName", false, d.from_name, read_opt_text))) return tl::unexpected(*e);
  if ((e = take(v, "fromEmail", false, d.from_email, json_args::read_text))) return tl::unexpected(*e);
  if ((e = take(v, "to", false, d.to, read_text_list))) return tl::unexpected(*e);
  if ((e = take(v, "cc", false, d.cc, read_text_list))) return tl::unexpected(*e);
  if ((e = take(v, "subject", false, d.subject, json_args::read_text))) return tl::unexpected(*e);
  if ((e = take(v, "bodyText", false, d.body_text, json_args::read_text))) return tl::unexpected(*e);
  if ((e = take(v, "bodyHtml", false, d.body_html, read_opt_text))) return tl::unexpected(*e);
  if ((e = take(v, "inReplyTo", false, d.in_reply_to, read_opt_text))) return tl::unexpected(*e);
  if ((e = take(v, "references", false, d.references, read_opt_text))) return tl::unexpected(*e);
  if ((e = take(v, "attachments", false, d.attachments, attachments_in_from_json))) return tl::unexpected(*e);
  if (!v.contains("accountId")) return tl::unexpected(std::string("missing field `accountId`"));
  if (!v.contains("fromEmail")) return tl::unexpected(std::string("missing field `fromEmail`"));
  return d;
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
    auto bytes = base64_decode(a.content);
    if (!bytes) {
      return tl::unexpected(error_payload_with_message(
          "INVALID", fmt::format("Не удалось декодировать вложение «{}»: {}", a.filename, bytes.error())));
    }
    std::string().swap(a.content);  // the base64 text is no longer needed
    d.attachments.push_back({std::move(a.filename), std::move(a.mime_type), std::move(*bytes)});
  }
  return d;
}

int64_t outbox_send_after(int64_t now, std::optional<int64_t> undo_seconds, std::optional<int64_t> send_at) {
  if (send_at) return *send_at;
  int64_t delay = undo_seconds ? std::clamp<int64_t>(*undo_seconds, 0, 60) : 10;
  return now + delay;
}

PayloadResult<int64_t> compose_send(Database& db, DraftIn in, std::optional<int64_t> undo_seconds,
                                    std::optional<int64_t> send_at) {
  bool any_recipient = false;
  for (const auto& t : in.to) any_recipient = any_recipient || has_visible_text(t);
  if (!any_recipient) return tl::unexpected(error_payload_new("INVALID", "Укажите хотя бы одного получателя"));

  auto draft = draft_from_input(std::move(in));
  if (!draft) return tl::unexpected(draft.error());

  int64_t send_after = outbox_send_after(unix_now(), undo_seconds, send_at);

  std::string bytes;
  try {
    bytes = draft_to_json(*draft);
  } catch (const std::exception& e) {
    return tl::unexpected(
        error_payload_with_message("SERIALIZE", fmt::format("Не удалось сериализовать черновик: {}", e.what())));
  }
  draft->attachments.clear();

  int64_t created_at = unix_now();
  Result<int64_t> id = db.with([&](Connection& c) {
    c.prepare(
         "INSERT INTO outbox (account_id, raw_mime, send_after, status, created_at) "
         "VALUES (?1, ?2, ?3, 'queued', ?4)")
        .bind(1, draft->account_id)
        .bind_blob(2, bytes)
        .bind(3, send_after)
        .bind(4, created_at)
        .run();
    return c.last_insert_rowid();
  });
  if (!id) return tl::unexpected(app_error_to_payload(id.error()));
  return *id;
}

Result<bool> compose_cancel(Database& db, int64_t outbox_id) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE outbox SET status = 'cancelled' WHERE id = ?1 AND status = 'queued'").bind(1, outbox_id).run();
    return c.changes() > 0;
  });
}

}  // namespace astel
