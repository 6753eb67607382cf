// The address book's shared queries. Addresses are stored trimmed and lower-cased.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

using OwnAddresses = std::set<std::string, std::less<>>;  // trimmed, lower-case

// Automatic collection from mail, on a connection whose lock the caller holds. An address that is
// empty, lacks '@' or is one of the own addresses is skipped. The sightings are gathered per address
// and written by write(), one statement per address, with the result of writing them one by one:
// counted, the newest date kept, a missing unlocked name filled by the first one seen. write()
// throws DbError like every Connection call.
class ContactCollector {
 public:
  explicit ContactCollector(Connection& conn);
  void collect(std::string_view address, const std::optional<std::string>& name, int64_t seen_at,
               const OwnAddresses& own_addresses);
  void write();

 private:
  struct Sightings {
    std::string email;
    std::optional<std::string> name;  // the first non-blank one
    int64_t count = 0, first_seen = 0, last_seen = 0, newest = 0;
  };
  Statement upsert_;
  // In the order first seen. A deque never moves its entries, so the index keys are their own emails.
  std::deque<Sightings> pending_;
  std::unordered_map<std::string_view, Sightings*> index_;
};

// A contact entered, edited or imported: becomes 'manual' with its name locked; name and note are
// replaced as given (absent clears them). Returns the contact's id.
Result<int64_t> upsert_manual_contact(Database& db, std::string_view address,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& note, int64_t now);

// Most seen first, then most recently seen (never seen last), then by name or address, ASCII case folded.
Result<std::vector<Contact>> list_contacts(Database& db);

// "SELECT COUNT(*) FROM contacts".
Result<int64_t> count_contacts(Database& db);

// Contacts whose address starts with `needle` or whose name holds it, address matches first, then
// most seen, then most recently seen; at most `limit` rows (a negative limit: all). The needle is
// matched literally ("%", "_" and "\" included) against the stored address and the name lower-cased
// with to_lower, so pass it lower-cased the same way.
Result<std::vector<Contact>> suggest_contacts(Database& db, std::string_view needle, int64_t limit);

// No row with the id: nothing happens.
Result<void> delete_contact(Database& db, int64_t id);

// What the address-book rebuild reads from one cached message.
struct HarvestRow {
  std::optional<std::string> from_addr;
  std::optional<std::string> from_name;
  std::optional<std::string> to_addrs;  // addresses joined by ", "
  std::optional<std::string> cc_addrs;
  std::optional<int64_t> date_utc;
};

// The rebuild's steps, on a connection whose lock (and transaction) the caller holds; they throw
// DbError like every Connection call.
// Hands every message row to `take` as it is read, in the order SQLite gives them, so that the rows
// are never all held at once. Returns the number of rows read.
int64_t read_harvest_rows(Connection& conn, const std::function<void(const HarvestRow&)>& take);
// times_seen 0 and last_seen_at NULL on every contact; no row is deleted.
void reset_contact_counters(Connection& conn);
// Gives back the connection's cached pages that the rebuild's read of every message filled; SQLite
// reads a page again when it is next needed.
void release_cached_pages(Connection& conn);

}  // namespace astel
