// The address book's shared queries. Addresses are stored trimmed and lower-cased.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

// Automatic collection from mail, on a connection whose lock the caller holds. Skips (without a
// statement) an address that is empty, lacks '@' or is one of own_addresses (trimmed, lower-case).
// Throws DbError like every Connection call.
void collect_contact(Connection& conn, std::string_view address, const std::optional<std::string>& name,
                     int64_t seen_at, const std::set<std::string, std::less<>>& own_addresses);

// A contact entered, edited or imported: becomes 'manual' with its name locked; name and note are
// replaced as given (absent clears them). Returns the contact's id.
Result<int64_t> upsert_manual_contact(Database& db, std::string_view address,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& note, int64_t now);

// Most seen first, then most recently seen (never seen last), then by name or address, ASCII case folded.
Result<std::vector<Contact>> list_contacts(Database& db);

}  // namespace astel
