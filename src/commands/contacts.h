// The address book: listing, suggestions while typing, saving, deleting, and a rebuild from mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;

Result<std::vector<Contact>> contacts_list(Database& db);

// The query trimmed and lower-cased (Unicode); blank or over 1000 bytes: [] without touching the
// database. limit: 8 when none, 0 gives [], a negative one every match.
Result<std::vector<Contact>> contacts_suggest(Database& db, std::string_view query, std::optional<int64_t> limit);

// Saves (or edits) a manual contact: the address trimmed and lower-cased must hold "@" and be 3
// bytes or more, else INVALID_EMAIL "Укажите корректный адрес"; a blank name or note is stored as
// NULL. Returns the contact's id.
PayloadResult<int64_t> contacts_save(Database& db, std::string_view email, const std::optional<std::string>& name,
                                     const std::optional<std::string>& note);

Result<void> contacts_delete(Database& db, int64_t id);

struct ContactsCollectResult {
  uint64_t messages = 0;  // cached message rows read
  uint64_t contacts = 0;  // address-book rows afterwards
};
void to_json(nlohmann::ordered_json& j, const ContactsCollectResult& v);

// Rebuilds the counters from every cached header (reset on), logs the two numbers.
Result<ContactsCollectResult> contacts_collect(Database& db);

}  // namespace astel
