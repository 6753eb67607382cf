#include "core/contacts/contacts.h"

#include <malloc.h>

#include <optional>
#include <set>
#include <string_view>

#include "storage/accounts.h"
#include "storage/contacts.h"
#include "storage/database.h"
#include "util/text.h"
#include "util/time.h"

namespace astel {
namespace {

using OwnSet = std::set<std::string, std::less<>>;

void collect_list(ContactCollector& contacts, const std::optional<std::string>& addresses, int64_t seen_at,
                  const OwnSet& own) {
  if (!addresses) return;
  std::string_view rest = *addresses;
  for (;;) {
    size_t comma = rest.find(',');
    contacts.collect(rest.substr(0, comma), std::nullopt, seen_at, own);  // skips empty pieces
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<int64_t> collect_contacts_from_messages(Database& db, const std::vector<std::string>& own_addresses,
                                               bool reset) {
  OwnSet own;
  for (const auto& a : own_addresses) own.insert(normalize_address(a));
  auto filled = db.with([&](Connection& c) {
    ContactCollector contacts(c);
    const int64_t now = unix_now();
    // Gathered per address as the rows come: memory grows with the correspondents, not the mail.
    const int64_t rows = read_harvest_rows(c, [&](const HarvestRow& row) {
      const int64_t seen_at = row.date_utc.value_or(now);
      if (row.from_addr) contacts.collect(*row.from_addr, row.from_name, seen_at, own);
      collect_list(contacts, row.to_addrs, seen_at, own);
      collect_list(contacts, row.cc_addrs, seen_at, own);
    });
    Transaction tx(c);
    if (reset) reset_contact_counters(c);
    contacts.write();
    tx.commit();
    return rows;
  });
  // What the fill held goes back to the system: the pages its read brought into SQLite's cache, and
  // the many small blocks of the gathering, which free() would keep for the process.
  (void)db.with(release_cached_pages);
  malloc_trim(0);
  return filled;
}

std::vector<std::string> own_addresses(Database& db) {
  std::vector<std::string> out;
  if (auto accounts = list_accounts(db)) {
    for (auto& a : *accounts) out.push_back(std::move(a.email));
  }
  return out;
}

}  // namespace astel
