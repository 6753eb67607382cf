#include "commands/messages.h"

#include <algorithm>
#include <string>

#include <utf8.h>

#include "core/html/inline_images.h"
#include "core/html/sanitize.h"
#include "util/snippet.h"
#include "core/imap/imap_ops.h"
#include "core/imap_pool.h"
#include "core/mime/parse.h"
#include "storage/database.h"
#include "storage/messages.h"
#include "storage/rows.h"
#include "util/time.h"

namespace astel {
namespace {

const std::string& summary_from() {
  static const std::string s =
      "SELECT " + std::string(kMessageSummaryColumns) + " FROM messages m JOIN folders f ON f.id = m.folder_id ";
  return s;
}

// A page of an inbox view. The page's ids are chosen over narrow rows first, so the sort never
// carries the full summaries of everything before the offset; the order is the same.
std::string inbox_page(const std::string& where) {
  return summary_from() +
         "WHERE m.id IN (SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id WHERE f.role = 'inbox' AND " +
         where + " ORDER BY m.date_utc DESC LIMIT ?1 OFFSET ?2) ORDER BY m.date_utc DESC";
}

const std::string& view_sql(MessageView view) {
  static const std::string unified = inbox_page(std::string(kNotSnoozedTest));
  static const std::string unread = inbox_page(std::string(kNotSnoozedTest) + " AND " + std::string(kUnreadTest));
  static const std::string attachments = inbox_page("m.has_attachments = 1 AND " + std::string(kNotSnoozedTest));
  static const std::string snoozed = summary_from() +
                                     "WHERE m.snoozed_until IS NOT NULL AND m.snoozed_until > ?3"
                                     " ORDER BY m.snoozed_until ASC LIMIT ?1 OFFSET ?2";
  switch (view) {
    case MessageView::Unified: return unified;
    case MessageView::Unread: return unread;
    case MessageView::WithAttachments: return attachments;
    case MessageView::Snoozed: break;
  }
  return snoozed;
}

constexpr size_t kSnippetChars = 160;


// The first n characters of valid UTF-8 text, as they are.
std::string first_chars(const std::string& text, size_t n) {
  auto it = text.begin();
  for (size_t i = 0; i < n && it != text.end(); ++i) utf8::unchecked::next(it);
  return std::string(text.begin(), it);
}

// The raw message from the server, or MessageNotFound when the folder no longer holds it under the
// UIDVALIDITY the message was stored with.
PayloadResult<std::string> fetch_body_bytes(PoolRegistry& pools, const MessageLocation& loc) {
  auto leased = pools.lease_session(loc.account_id);
  if (!leased) return tl::unexpected(leased.error());  // already converted and logged
  PooledSession lease = std::move(*leased);
  auto closed = [&](const AppError& e) {
    lease.reusable = false;
    return_session(std::move(lease));
    return tl::unexpected(app_error_to_payload(e));
  };
  // A UID means another message once UIDVALIDITY has changed.
  auto info = imap::select_folder_info(lease.session(), loc.folder_name);
  if (!info) return closed(imap::imap_app_error(info.error()));
  if (loc.uidvalidity && (!info->uidvalidity || int64_t{*info->uidvalidity} != *loc.uidvalidity)) {
    return_session(std::move(lease));
    return tl::unexpected(app_error_to_payload(AppError::message_not_found()));
  }
  auto raw = imap::fetch_raw_message(lease.session(), loc.folder_name, static_cast<uint32_t>(loc.uid));
  if (!raw) return closed(raw.error());
  return_session(std::move(lease));
  if (!*raw) return tl::unexpected(app_error_to_payload(AppError::message_not_found()));
  return std::move(**raw);
}

Result<mime::ParsedMessage> parse_raw(const std::string& raw) {
  try {
    return mime::parse_message_step(raw);
  } catch (const std::exception& e) {
    return fail(AppError::parse(e.what()));
  }
}

// Whole seconds of the wall clock; a clock before 1970 counts as 0.
int64_t view_now() { return std::max<int64_t>(0, unix_now()); }

}  // namespace

Result<std::vector<MessageSummary>> messages_list(Database& db, int64_t folder_id, uint32_t offset, uint32_t limit) {
  static const std::string sql = summary_from() + "WHERE m.folder_id = ?1 ORDER BY m.date_utc DESC LIMIT ?2 OFFSET ?3";
  return db.with([&](Connection& c) {
    auto st = c.prepare(sql);
    st.bind(1, folder_id).bind(2, limit).bind(3, offset);
    return read_all(st, read_message_summary);
  });
}

Result<std::vector<MessageSummary>> messages_view(Database& db, MessageView view, uint32_t offset, uint32_t limit,
                                                  int64_t now) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(view_sql(view));
    st.bind(1, limit).bind(2, offset).bind(3, now);
    return read_all(st, read_message_summary);
  });
}

Result<std::vector<MessageSummary>> messages_unified(Database& db, uint32_t offset, uint32_t limit) {
  return messages_view(db, MessageView::Unified, offset, limit, view_now());
}
Result<std::vector<MessageSummary>> messages_unread(Database& db, uint32_t offset, uint32_t limit) {
  return messages_view(db, MessageView::Unread, offset, limit, view_now());
}
Result<std::vector<MessageSummary>> messages_with_attachments(Database& db, uint32_t offset, uint32_t limit) {
  return messages_view(db, MessageView::WithAttachments, offset, limit, view_now());
}
Result<std::vector<MessageSummary>> messages_snoozed(Database& db, uint32_t offset, uint32_t limit) {
  return messages_view(db, MessageView::Snoozed, offset, limit, view_now());
}

PayloadResult<MessageBody> messages_get_body(Database& db, PoolRegistry& pools, int64_t message_id) {
  auto failed = [](const AppError& e) { return tl::unexpected(app_error_to_payload(e)); };
  auto cached = get_message_body(db, message_id);
  if (!cached) return failed(cached.error());
  if (*cached) return std::move(**cached);

  auto location = get_message_location(db, message_id);
  if (!location) return failed(location.error());
  if (!*location) return failed(AppError::message_not_found());

  auto raw = fetch_body_bytes(pools, **location);
  if (!raw) return tl::unexpected(raw.error());
  auto parsed = parse_raw(*raw);
  if (!parsed) return failed(parsed.error());

  std::optional<std::string> html;
  if (parsed->html) html = html::inline_cid_images(html::sanitize_html(*parsed->html), parsed->inline_images);
  std::optional<std::string> snippet;
  if (parsed->text) snippet = first_chars(*parsed->text, kSnippetChars);
  else if (html) snippet = make_snippet(*html, kSnippetChars);

  auto stored = db.transaction([&](Connection& c) {
    upsert_message_body(c, message_id, parsed->text, html);
    c.prepare("DELETE FROM attachments WHERE message_id = ?1").bind(1, message_id).run();
    for (const auto& a : parsed->attachments) {
      insert_attachment(c, message_id, a.filename, a.mime_type, static_cast<int64_t>(a.size), a.content_id);
    }
    mark_body_downloaded(c, message_id, !parsed->attachments.empty(), snippet);
  });
  if (!stored) return failed(stored.error());

  // The search text follows the commit; the opening succeeds without it.
  if (auto m = get_message(db, message_id); m && *m) {
    const MessageSummary& s = **m;
    (void)replace_fts_row(db, message_id, s.subject.value_or(""), s.from_addr.value_or(""), s.from_name.value_or(""),
                          s.to_addrs.value_or(""), fts_body_text(parsed->text, html));
  }
  return MessageBody{message_id, std::move(parsed->text), std::move(html)};
}

Result<std::vector<Attachment>> messages_attachments_list(Database& db, int64_t message_id) {
  return attachments_by_message(db, message_id);
}

}  // namespace astel
