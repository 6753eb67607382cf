// The filter rules table: listed, added, switched on or off, deleted, and the enabled ones for the
// synchronisation. Each function holds the lock for its one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

// Every rule, disabled ones too, by sort_order, then id.
Result<std::vector<Rule>> list_rules(Database& db);
// The enabled rules in the same order.
Result<std::vector<Rule>> enabled_rules(Database& db);
// Stores the texts as given, after every existing rule (sort_order one above the highest, worked
// out in the same statement), enabled. Returns the new id.
Result<int64_t> add_rule(Database& db, std::string_view name, std::string_view field, std::string_view value,
                         std::string_view action, const std::optional<std::string>& action_arg);
// An id that matches no rule changes nothing.
Result<void> set_rule_enabled(Database& db, int64_t id, bool enabled);
Result<void> delete_rule(Database& db, int64_t id);

}  // namespace astel
