// The filter rule commands: they only edit the rules table (synchronisation applies the rules to new
// inbox mail); nothing is validated, so a rule with a field or action that evaluation does not know is
// kept and listed, and never acts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;

// Every rule, disabled ones too, in the order they are applied.
Result<std::vector<Rule>> rules_list(Database& db);
// The new rule's id; it sorts after every rule there is and starts enabled.
Result<int64_t> rules_add(Database& db, std::string_view name, std::string_view field, std::string_view value,
                          std::string_view action, const std::optional<std::string>& action_arg);
// An id that matches no rule is no error.
Result<void> rules_set_enabled(Database& db, int64_t id, bool enabled);
Result<void> rules_delete(Database& db, int64_t id);

}  // namespace astel
