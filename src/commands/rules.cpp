/*
 * Forwards each rule command to storage with the same arguments and result. Nothing here checks
 * names, fields, actions or ids.
 */
#include "commands/rules.h"

#include "storage/rules.h"

namespace astel {

Result<std::vector<Rule>> rules_list(Database& db) { return list_rules(db); }

Result<int64_t> rules_add(Database& db, std::string_view name, std::string_view field, std::string_view value,
                          std::string_view action, const std::optional<std::string>& action_arg) {
  return add_rule(db, name, field, value, action, action_arg);
}

Result<void> rules_set_enabled(Database& db, int64_t id, bool enabled) { return set_rule_enabled(db, id, enabled); }

Result<void> rules_delete(Database& db, int64_t id) { return delete_rule(db, id); }

}  // namespace astel
