// Rebuilding the address book from the cached message headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/error.h"

namespace astel {

class Database;

// Offers every sender, To and Cc address of every cached message to the address book (never the
// user's own addresses, compared trimmed and lower-cased). With reset, every contact's counters are
// zeroed first, so they end up exactly what the headers give. Holds the database lock from the first
// read to the commit, in one transaction: a failure leaves the address book as it was. Returns the
// number of message rows read.
Result<int64_t> collect_contacts_from_messages(Database& db, const std::vector<std::string>& own_addresses,
                                               bool reset);

// The user's own addresses for a rebuild: every account's e-mail; none when the accounts cannot be read.
std::vector<std::string> own_addresses(Database& db);

}  // namespace astel
