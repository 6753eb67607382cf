/*
 * Reads and edits the rules table. Every list is ordered by sort_order and then id, so rules that
 * share a sort_order come back in insertion order. list_rules and enabled_rules differ only in the
 * WHERE fragment they hand to select_rules, which splices it into the query text. add_rule places
 * a new rule after all the others in a single statement.
 */
#include "storage/rules.h"

#include "storage/row_readers.h"

namespace astel {
namespace {

Result<std::vector<Rule>> select_rules(Database& db, std::string_view where) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kRuleColumns) + " FROM rules " + std::string(where) +
                        " ORDER BY sort_order, id");
    return read_all(st, read_rule);
  });
}

}  // namespace

Result<std::vector<Rule>> list_rules(Database& db) { return select_rules(db, ""); }

Result<std::vector<Rule>> enabled_rules(Database& db) { return select_rules(db, "WHERE enabled = 1"); }

Result<int64_t> add_rule(Database& db, std::string_view name, std::string_view field, std::string_view value,
                         std::string_view action, const std::optional<std::string>& action_arg) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(
        "INSERT INTO rules (name, field, value, action, action_arg, sort_order)"
        " SELECT ?1, ?2, ?3, ?4, ?5, COALESCE(MAX(sort_order), 0) + 1 FROM rules RETURNING id");
    st.bind(1, name).bind(2, field).bind(3, value).bind(4, action).bind(5, action_arg);
    // The id is read from the returned row before the statement is run to completion.
    st.step_row();
    const int64_t id = st.i64(0);
    st.run();  // the insert is complete before the lock goes
    return id;
  });
}

Result<void> set_rule_enabled(Database& db, int64_t id, bool enabled) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE rules SET enabled = ?2 WHERE id = ?1").bind(1, id).bind(2, enabled).run();
  });
}

Result<void> delete_rule(Database& db, int64_t id) {
  // An id that matches no rule deletes nothing.
  return db.with([&](Connection& c) { c.prepare("DELETE FROM rules WHERE id = ?1").bind(1, id).run(); });
}

}  // namespace astel
