#include "storage/message_lists.h"

#include <string>

#include "storage/row_readers.h"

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

}  // namespace

Result<std::vector<MessageSummary>> folder_messages_page(Database& db, int64_t folder_id, uint32_t offset,
                                                         uint32_t limit) {
  static const std::string sql =
      summary_from() + "WHERE m.folder_id = ?1 ORDER BY m.date_utc DESC LIMIT ?2 OFFSET ?3";
  return db.with([&](Connection& c) {
    auto st = c.prepare(sql);
    st.bind(1, folder_id).bind(2, limit).bind(3, offset);
    return read_all(st, read_message_summary);
  });
}

Result<std::vector<MessageSummary>> message_view_page(Database& db, MessageView view, uint32_t offset, uint32_t limit,
                                                      int64_t now) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(view_sql(view));
    st.bind(1, limit).bind(2, offset).bind(3, now);
    return read_all(st, read_message_summary);
  });
}

Result<std::vector<std::pair<int64_t, int64_t>>> unread_counts_by_folder(Database& db, int64_t account_id) {
  static const std::string sql =
      "SELECT m.folder_id, COUNT(*) FROM messages m JOIN folders f ON f.id = m.folder_id WHERE f.account_id = ?1 AND " +
      std::string(kUnreadTest) + " AND (f.role IS NULL OR f.role NOT IN ('spam', 'trash')) GROUP BY m.folder_id";
  return db.with([&](Connection& c) {
    auto st = c.prepare(sql);
    st.bind(1, account_id);
    std::vector<std::pair<int64_t, int64_t>> out;
    while (st.step()) out.emplace_back(st.i64(0), st.i64(1));
    return out;
  });
}

}  // namespace astel
