// Strict readers from result rows into the records of models/rows.h. Each reads from column 0
// upward in the record's order and throws DbError on a value that does not fit (see database.h).
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

// The columns of every query that returns MessageSummary rows; needs "messages m JOIN folders f
// ON f.id = m.folder_id" in its FROM.
inline constexpr std::string_view kMessageSummaryColumns =
    "m.id, m.folder_id, f.account_id, m.uid, m.message_id, m.thread_key, m.subject, m.from_addr, "
    "m.from_name, m.to_addrs, m.cc_addrs, m.date_utc, m.flags, m.snippet, m.has_attachments, "
    "m.size_bytes, m.body_downloaded, m.snoozed_until, m.references_ids";

inline constexpr std::string_view kAccountColumns =
    "id, email, display_name, provider, imap_host, imap_port, smtp_host, smtp_port, auth_type, "
    "created_at, last_sync_at, smtp_saves_sent";
inline constexpr std::string_view kFolderColumns =
    "id, account_id, name, role, uidvalidity, last_seen_uid, history_complete";
inline constexpr std::string_view kContactColumns =
    "id, email, name, note, source, name_locked, times_seen, last_seen_at";
inline constexpr std::string_view kRuleColumns =
    "id, name, field, value, action, action_arg, enabled, sort_order";
inline constexpr std::string_view kMessageBodyColumns = "message_id, text_plain, html_sanitized";
inline constexpr std::string_view kAttachmentColumns =
    "id, message_id, filename, mime_type, size_bytes, content_id, file_path, part_path";

Account read_account(const Statement& st);
Folder read_folder(const Statement& st);
MessageSummary read_message_summary(const Statement& st);
MessageBody read_message_body(const Statement& st);
Attachment read_attachment(const Statement& st);
Contact read_contact(const Statement& st);
Rule read_rule(const Statement& st);
// Columns: m.uid, a.id, f.name, f.role, f.uidvalidity, a.email.
MessageLocation read_message_location(const Statement& st);

// Every remaining row of st; the first row that does not fit fails the whole list.
template <typename Reader>
auto read_all(Statement& st, Reader reader) {
  std::vector<decltype(reader(st))> out;
  while (st.step()) out.push_back(reader(st));
  return out;
}

// The next row, or none when the statement is done.
template <typename Reader>
auto read_optional(Statement& st, Reader reader) -> std::optional<decltype(reader(st))> {
  if (!st.step()) return std::nullopt;
  return reader(st);
}

}  // namespace astel
