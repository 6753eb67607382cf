/*
 * Maintains the address book. ContactCollector gathers addresses seen in mail in memory and writes
 * them with one prepared upsert per address. The manual functions create or lock contacts, and
 * suggest_contacts searches by address prefix or name. The rebuild helpers stream every message
 * row, zero the counters and free cached pages. Collection and rebuild run on a connection the
 * caller holds, while the others take it through db.with.
 */
#include "storage/contacts.h"

#include <algorithm>

#include "storage/row_readers.h"
#include "util/text.h"

namespace astel {

// The upsert is prepared once and reused for every address in write(). Counts add to existing
// ones, last_seen_at keeps the larger date, a NULL from a reset counting as 0, and a locked or
// non-empty name is kept.
ContactCollector::ContactCollector(Connection& c)
    : upsert_(c.prepare(
          "INSERT INTO contacts (email, name, source, name_locked, times_seen, last_seen_at, created_at, updated_at)"
          " VALUES (?1, ?2, 'auto', 0, ?3, ?4, ?5, ?6)"
          " ON CONFLICT(email) DO UPDATE SET"
          "  times_seen = times_seen + excluded.times_seen,"
          "  last_seen_at = MAX(COALESCE(last_seen_at, 0), excluded.last_seen_at),"
          "  name = CASE WHEN name_locked = 1 THEN name"
          "              WHEN name IS NULL OR name = '' THEN excluded.name"
          "              ELSE name END,"
          "  updated_at = excluded.updated_at")) {}

void ContactCollector::collect(std::string_view address, const std::optional<std::string>& name, int64_t seen_at,
                               const OwnAddresses& own_addresses) {
  std::string email = normalize_address(address);
  // An address is skipped when it is empty after normalizing, lacks an '@', or is one of the
  // user's own addresses.
  if (email.empty() || email.find('@') == std::string::npos || own_addresses.count(email) > 0) return;
  std::optional<std::string> clean_name;
  if (name) {
    std::string_view t = trim_whitespace(*name);
    // Whitespace around the name is trimmed, and a name that is blank after trimming counts as
    // absent.
    if (!t.empty()) clean_name = std::string(t);
  }
  auto at = index_.find(email);
  if (at == index_.end()) {
    // The deque keeps the entry at a fixed address, so the map key can view the entry's own email
    // string.
    Sightings& added = pending_.emplace_back(Sightings{std::move(email), std::move(clean_name), 1, seen_at, seen_at, seen_at});
    index_.emplace(added.email, &added);
    return;
  }
  Sightings& s = *at->second;
  // An earlier sighting without a name is filled by a later one that has it, but a name already
  // held is never replaced.
  if (!s.name) s.name = std::move(clean_name);
  s.count += 1;
  // last_seen follows the call order while newest keeps the maximum: sightings at 100 then 50 give
  // count 2, first_seen 100, last_seen 50 and newest 100.
  s.last_seen = seen_at;
  s.newest = std::max(s.newest, seen_at);
}

void ContactCollector::write() {
  for (const auto& s : pending_) {
    // reset also clears the bindings, so nothing carries over from the previous address.
    upsert_.reset();
    // newest becomes last_seen_at, first_seen becomes created_at for a new row and last_seen
    // becomes updated_at.
    upsert_.bind(1, s.email).bind(2, s.name).bind(3, s.count).bind(4, s.newest).bind(5, s.first_seen);
    upsert_.bind(6, s.last_seen).run();
  }
  // The buffers are cleared only after every row is written; a DbError thrown part way leaves the
  // whole batch pending.
  index_.clear();
  pending_.clear();
}

Result<int64_t> upsert_manual_contact(Database& db, std::string_view address,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& note, int64_t now) {
  std::string email = normalize_address(address);
  return db.with([&](Connection& c) {
    auto st = c.prepare(
        "INSERT INTO contacts (email, name, note, source, name_locked, times_seen, created_at, updated_at)"
        " VALUES (?1, ?2, ?3, 'manual', 1, 0, ?4, ?4)"
        " ON CONFLICT(email) DO UPDATE SET"
        "  name = excluded.name, note = excluded.note, source = 'manual', name_locked = 1,"
        "  updated_at = excluded.updated_at"
        " RETURNING id");
    st.bind(1, email).bind(2, name).bind(3, note).bind(4, now);
    // The RETURNING row holds the id of the inserted or updated contact; run() then steps the
    // statement on to its end.
    st.step_row();
    int64_t id = st.i64(0);
    st.run();
    return id;
  });
}

Result<std::vector<Contact>> list_contacts(Database& db) {
  return db.with([](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kContactColumns) +
                        " FROM contacts ORDER BY times_seen DESC, last_seen_at DESC NULLS LAST,"
                        " COALESCE(name, email) COLLATE NOCASE ASC");
    return read_all(st, read_contact);
  });
}

Result<int64_t> count_contacts(Database& db) {
  return db.with([](Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM contacts");
    st.step_row();
    return st.i64(0);
  });
}

Result<std::vector<Contact>> suggest_contacts(Database& db, std::string_view needle, int64_t limit) {
  // LIKE's escape: the escape character itself first, then the two wildcards.
  std::string escaped;
  for (char ch : needle) {
    // Example: the needle "a_b" becomes "a\_b", giving the prefix pattern "a\_b%" and the
    // substring pattern "%a\_b%".
    if (ch == '\\' || ch == '%' || ch == '_') escaped.push_back('\\');
    escaped.push_back(ch);
  }
  const std::string prefix = escaped + "%";
  const std::string substring = "%" + escaped + "%";
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kContactColumns) +
                        " FROM contacts"
                        " WHERE email LIKE ?1 ESCAPE '\\' OR unicode_lower(COALESCE(name, '')) LIKE ?2 ESCAPE '\\'"
                        " ORDER BY (email LIKE ?1 ESCAPE '\\') DESC, times_seen DESC, last_seen_at DESC NULLS LAST"
                        " LIMIT ?3");
    // SQLite treats a negative LIMIT as no limit.
    st.bind(1, prefix).bind(2, substring).bind(3, limit);
    return read_all(st, read_contact);
  });
}

Result<void> delete_contact(Database& db, int64_t id) {
  // No row with the id is not an error.
  return db.with([&](Connection& c) { c.prepare("DELETE FROM contacts WHERE id = ?1").bind(1, id).run(); });
}

int64_t read_harvest_rows(Connection& c, const std::function<void(const HarvestRow&)>& take) {
  auto st = c.prepare("SELECT from_addr, from_name, to_addrs, cc_addrs, date_utc FROM messages");
  int64_t rows = 0;
  while (st.step()) {
    // Each row is handed to the callback as it is stepped, so memory stays at one row whatever the
    // table size.
    take(HarvestRow{st.opt_text(0), st.opt_text(1), st.opt_text(2), st.opt_text(3), st.opt_i64(4)});
    ++rows;
  }
  return rows;
}

void reset_contact_counters(Connection& c) {
  // Counters drop to zero so that the rebuild's collection counts every message afresh.
  c.prepare("UPDATE contacts SET times_seen = 0, last_seen_at = NULL").run();
}

// shrink_memory frees the page cache that reading every message filled.
void release_cached_pages(Connection& c) { c.exec("PRAGMA shrink_memory"); }

}  // namespace astel
