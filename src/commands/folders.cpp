#include "commands/folders.h"

#include <string>

#include "commands/messages.h"
#include "storage/database.h"
#include "storage/folders.h"

namespace astel {

Result<std::vector<Folder>> folders_list(Database& db, int64_t account_id) { return list_folders(db, account_id); }

Result<std::vector<std::pair<int64_t, int64_t>>> folders_unread_counts(Database& db, int64_t account_id) {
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
