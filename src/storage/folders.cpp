#include "storage/folders.h"

#include <unordered_map>

#include "storage/accounts.h"
#include "storage/row_readers.h"
#include "util/time.h"

namespace astel {
namespace {

std::string select_folders(std::string_view where_and_order) {
  return "SELECT " + std::string(kFolderColumns) + " FROM folders " + std::string(where_and_order);
}

Statement prepare_upsert(Connection& c) {
  return c.prepare(
      "INSERT INTO folders (account_id, name, role, uidvalidity, last_seen_uid) VALUES (?1, ?2, ?3, NULL, 0)"
      " ON CONFLICT(account_id, name) DO UPDATE SET role = excluded.role RETURNING id");
}

int64_t run_upsert(Statement& st, int64_t account_id, std::string_view name, const std::optional<std::string>& role) {
  st.reset();
  st.bind(1, account_id).bind(2, name).bind(3, role);
  st.step_row();
  int64_t id = st.i64(0);
  st.run();  // finish the statement so the write is complete before the lock goes
  return id;
}

}  // namespace

Result<std::vector<Folder>> list_folders(Database& db, int64_t account_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(select_folders("WHERE account_id = ?1 ORDER BY name"));
    st.bind(1, account_id);
    return read_all(st, read_folder);
  });
}

Result<std::optional<Folder>> get_folder(Database& db, int64_t id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(select_folders("WHERE id = ?1"));
    st.bind(1, id);
    return read_optional(st, read_folder);
  });
}

Result<std::optional<Folder>> folder_by_name(Database& db, int64_t account_id, std::string_view name) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(select_folders("WHERE account_id = ?1 AND name = ?2"));
    st.bind(1, account_id).bind(2, name);
    return read_optional(st, read_folder);
  });
}

Result<std::optional<Folder>> folder_by_role(Database& db, int64_t account_id, std::string_view role) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(select_folders(
        "WHERE account_id = ?1 AND role = ?2"
        " ORDER BY (uidvalidity IS NOT NULL) DESC, last_seen_uid DESC, id DESC LIMIT 1"));
    st.bind(1, account_id).bind(2, role);
    return read_optional(st, read_folder);
  });
}

Result<int64_t> upsert_folder(Database& db, int64_t account_id, std::string_view name,
                              const std::optional<std::string>& role) {
  return db.with([&](Connection& c) {
    auto st = prepare_upsert(c);
    return run_upsert(st, account_id, name, role);
  });
}

Result<void> upsert_folders(Database& db, int64_t account_id, std::span<const FolderListing> listed) {
  return db.transaction([&](Connection& c) {
    // An INSERT that meets an existing row still rewrites the table's id counter, which commits a
    // page: so a folder stored already is compared here, and an unchanged list commits nothing.
    std::unordered_map<std::string, std::optional<std::string>> roles;
    auto read = c.prepare("SELECT name, role FROM folders WHERE account_id = ?1");
    read.bind(1, account_id);
    while (read.step()) roles.emplace(read.text(0), read.opt_text(1));
    read.reset();
    auto insert = c.prepare(
        "INSERT INTO folders (account_id, name, role, uidvalidity, last_seen_uid) VALUES (?1, ?2, ?3, NULL, 0)");
    auto update = c.prepare("UPDATE folders SET role = ?3 WHERE account_id = ?1 AND name = ?2");
    for (const auto& folder : listed) {
      auto known = roles.find(folder.name);
      if (known != roles.end() && known->second == folder.role) continue;
      auto& st = known == roles.end() ? insert : update;
      st.reset();
      st.bind(1, account_id).bind(2, folder.name).bind(3, folder.role).run();
      roles[folder.name] = folder.role;
    }
  });
}

Result<void> set_history_complete(Database& db, int64_t folder_id, bool complete) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE folders SET history_complete = ?2 WHERE id = ?1").bind(1, folder_id).bind(2, complete).run();
  });
}

void write_folder_sync_state(Connection& c, const FolderSyncState& state) {
  c.prepare(
       "UPDATE folders SET uidvalidity = ?2, last_seen_uid = ?3"
       " WHERE id = ?1 AND (uidvalidity IS NOT ?2 OR last_seen_uid IS NOT ?3)")
      .bind(1, state.folder_id)
      .bind(2, state.uidvalidity)
      .bind(3, state.last_seen_uid)
      .run();
}

Result<void> save_sync_progress(Database& db, std::span<const FolderSyncState> states,
                                std::optional<int64_t> synced_account) {
  const int64_t now = unix_now();
  return db.transaction([&](Connection& c) {
    for (const auto& state : states) write_folder_sync_state(c, state);
    if (synced_account) set_last_sync_at(c, *synced_account, now);
  });
}

Result<int64_t> prune_folders(Database& db, int64_t account_id, const std::vector<std::string>& keep_names) {
  if (keep_names.empty()) return 0;
  std::string gone = "account_id = ? AND name NOT IN (";
  for (size_t i = 0; i < keep_names.size(); ++i) gone += i == 0 ? "?" : ",?";
  gone += ")";
  return db.with([&](Connection& c) -> int64_t {
    auto bound = [&](Statement st) {
      st.bind(1, account_id);
      for (size_t i = 0; i < keep_names.size(); ++i) st.bind(static_cast<int>(i) + 2, keep_names[i]);
      return st;
    };
    // A DELETE opens a write transaction even when it removes nothing; nearly always nothing goes.
    if (!bound(c.prepare("SELECT 1 FROM folders WHERE " + gone + " LIMIT 1")).step()) return 0;
    bound(c.prepare("DELETE FROM folders WHERE " + gone)).run();
    return c.changes();
  });
}

}  // namespace astel
