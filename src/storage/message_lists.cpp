#include "storage/message_lists.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "storage/row_readers.h"

namespace astel {
namespace {

const std::string& summary_from() {
  static const std::string s =
      "SELECT " + std::string(kMessageSummaryColumns) + " FROM messages m JOIN folders f ON f.id = m.folder_id ";
  return s;
}

// The snoozed view's test: the complement of kNotSnoozedTest, in the form idx_messages_snoozed serves.
constexpr std::string_view kSnoozedTest = "m.snoozed_until IS NOT NULL AND m.snoozed_until > ?3";

// What an inbox view asks of a message beyond not being snoozed; empty for the unified view.
std::string_view extra_test(MessageView view) {
  switch (view) {
    case MessageView::Unread: return kUnreadTest;
    case MessageView::WithAttachments: return "m.has_attachments = 1";
    default: return {};
  }
}

struct Dated {
  int64_t id;
  std::optional<int64_t> date;
};

// Newest first, undated last, equal dates by id: the order of idx_messages_folder_date within a
// folder (its entries end with the rowid), so each folder's newest rows come straight from the index.
bool newer(const Dated& a, const Dated& b) {
  if (a.date != b.date) return !b.date || (a.date && *a.date > *b.date);
  return a.id < b.id;
}

std::string id_list(const std::vector<Dated>& rows, size_t from, size_t to) {
  nlohmann::json ids = nlohmann::json::array();
  for (size_t i = from; i < to; ++i) ids.push_back(rows[i].id);
  return ids.dump();
}

// Beyond this many rows, a view's extra test is read for all inbox mail in one pass over the table
// and the newest passing rows are picked from what it read: cheaper than that many reads of single
// rows scattered by date.
constexpr int64_t kSingleReadsLimit = 1000;

// What is snoozed now, known beforehand (idx_messages_snoozed), so the unified view reads the date
// index alone.
std::unordered_set<int64_t> snoozed_ids(Connection& c, int64_t now) {
  auto st = c.prepare("SELECT m.id FROM messages m WHERE " + std::string(kSnoozedTest));
  st.bind(3, now);
  std::unordered_set<int64_t> out;
  while (st.step()) out.insert(st.i64(0));
  return out;
}

// The view's newest `wanted` rows of each inbox folder through idx_messages_folder_date, merged.
std::vector<Dated> newest_through_index(Connection& c, std::string_view extra, int64_t wanted,
                                        const std::unordered_set<int64_t>& snoozed) {
  std::vector<int64_t> folders;
  {
    auto st = c.prepare("SELECT id FROM folders WHERE role = 'inbox'");
    while (st.step()) folders.push_back(st.i64(0));
  }
  std::string sql = "SELECT m.id, m.date_utc FROM messages m WHERE m.folder_id = ?1";
  if (!extra.empty()) sql += " AND " + std::string(extra);
  auto st = c.prepare(sql + " ORDER BY m.date_utc DESC, m.id");
  std::vector<Dated> rows;
  for (int64_t folder : folders) {
    const auto merged = static_cast<std::ptrdiff_t>(rows.size());
    st.reset();
    st.bind(1, folder);
    for (int64_t taken = 0; taken < wanted && st.step();) {
      const int64_t id = st.i64(0);
      if (snoozed.count(id) > 0) continue;
      rows.push_back({id, st.opt_i64(1)});
      ++taken;
    }
    std::inplace_merge(rows.begin(), rows.begin() + merged, rows.end(), newer);
  }
  return rows;
}

// One pass over the table: the newest `wanted` inbox rows that pass `extra`. Only the page (from
// `offset`) is put in the view's order; the newer rows before it are left in none.
std::vector<Dated> newest_by_scan(Connection& c, std::string_view extra, int64_t wanted, uint32_t offset,
                                  int64_t now) {
  auto st = c.prepare(
      "SELECT m.id, m.date_utc FROM messages m NOT INDEXED"
      " WHERE m.folder_id IN (SELECT id FROM folders WHERE role = 'inbox') AND " + std::string(extra) + " AND " +
      std::string(kNotSnoozedTest));
  st.bind(3, now);
  std::vector<Dated> rows;
  while (st.step()) rows.push_back({st.i64(0), st.opt_i64(1)});
  if (rows.size() > static_cast<size_t>(wanted)) {
    std::nth_element(rows.begin(), rows.begin() + wanted, rows.end(), newer);
    rows.resize(static_cast<size_t>(wanted));
  }
  if (rows.size() > offset) {
    std::nth_element(rows.begin(), rows.begin() + offset, rows.end(), newer);
    std::sort(rows.begin() + offset, rows.end(), newer);
  }
  return rows;
}

// A page of an inbox view: the view's newest offset+limit inbox rows, then the summaries of the
// page's rows.
std::vector<MessageSummary> inbox_view_page(Connection& c, MessageView view, uint32_t offset, uint32_t limit,
                                            int64_t now) {
  if (limit == 0) return {};
  const int64_t wanted = int64_t{offset} + int64_t{limit};
  const std::string_view extra = extra_test(view);
  const auto rows = !extra.empty() && wanted > kSingleReadsLimit
                        ? newest_by_scan(c, extra, wanted, offset, now)
                        : newest_through_index(c, extra, wanted, snoozed_ids(c, now));
  if (rows.size() <= offset) return {};
  const size_t end = std::min<size_t>(rows.size(), static_cast<size_t>(wanted));

  auto st = c.prepare(summary_from() + "WHERE m.id IN (SELECT value FROM json_each(?1))");
  st.bind(1, id_list(rows, offset, end));
  std::unordered_map<int64_t, MessageSummary> by_id;
  while (st.step()) {
    MessageSummary m = read_message_summary(st);
    by_id.emplace(m.id, std::move(m));
  }
  std::vector<MessageSummary> out;
  out.reserve(end - offset);
  for (size_t i = offset; i < end; ++i) {
    auto it = by_id.find(rows[i].id);
    if (it != by_id.end()) out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace

Result<std::vector<MessageSummary>> folder_messages_page(Database& db, int64_t folder_id, uint32_t offset,
                                                         uint32_t limit) {
  static const std::string sql =
      summary_from() + "WHERE m.folder_id = ?1 ORDER BY m.date_utc DESC, m.id LIMIT ?2 OFFSET ?3";
  return db.with([&](Connection& c) {
    auto st = c.prepare(sql);
    st.bind(1, folder_id).bind(2, limit).bind(3, offset);
    return read_all(st, read_message_summary);
  });
}

Result<std::vector<MessageSummary>> message_view_page(Database& db, MessageView view, uint32_t offset, uint32_t limit,
                                                      int64_t now) {
  return db.with([&](Connection& c) {
    if (view != MessageView::Snoozed) return inbox_view_page(c, view, offset, limit, now);
    static const std::string snoozed = summary_from() +
                                       "WHERE " + std::string(kSnoozedTest) +
                                       " ORDER BY m.snoozed_until ASC, m.id LIMIT ?1 OFFSET ?2";
    auto st = c.prepare(snoozed);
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

Result<int64_t> count_inbox_unread(Database& db) {
  static const std::string sql = "SELECT COUNT(*) FROM messages m JOIN folders f ON f.id = m.folder_id "
                                 "WHERE f.role = 'inbox' AND " + std::string(kUnreadTest);
  return db.with([&](Connection& c) {
    auto st = c.prepare(sql);
    st.step_row();
    return st.i64(0);
  });
}

}  // namespace astel
