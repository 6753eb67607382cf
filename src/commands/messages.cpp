#include "commands/messages.h"

#include <algorithm>
#include <string>

#include "storage/database.h"
#include "storage/rows.h"
#include "util/time.h"

namespace astel {
namespace {

const std::string& summary_from() {
  static const std::string s =
      "SELECT " + std::string(kMessageSummaryColumns) + " FROM messages m JOIN folders f ON f.id = m.folder_id ";
  return s;
}

const std::string& view_sql(MessageView view) {
  static const std::string unified = summary_from() + "WHERE f.role = 'inbox' AND " + std::string(kNotSnoozedTest) +
                                     " ORDER BY m.date_utc DESC LIMIT ?1 OFFSET ?2";
  static const std::string unread = summary_from() + "WHERE f.role = 'inbox' AND " + std::string(kNotSnoozedTest) +
                                    " AND " + std::string(kUnreadTest) + " ORDER BY m.date_utc DESC LIMIT ?1 OFFSET ?2";
  static const std::string attachments = summary_from() + "WHERE f.role = 'inbox' AND m.has_attachments = 1 AND " +
                                         std::string(kNotSnoozedTest) + " ORDER BY m.date_utc DESC LIMIT ?1 OFFSET ?2";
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

}  // namespace astel
