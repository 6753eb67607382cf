#include "core/sync/rules.h"

#include <algorithm>
#include <optional>
#include <string>

#include "models/flags.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/queue.h"
#include "storage/rules.h"
#include "util/log.h"
#include "util/text.h"

namespace astel {
namespace {

spdlog::logger& logger() { return log::module("astel_lib::core::rules"); }

std::optional<std::string> tested_text(const Rule& rule, const HeaderRecord& r) {
  if (rule.field == "from") return r.from_addr.value_or("") + " " + r.from_name.value_or("");
  if (rule.field == "subject") return r.subject.value_or("");
  if (rule.field == "to") return r.to;
  return std::nullopt;
}

// The local flag is added once; the server's flag is queued in every case, also when the message
// already carried it or its row is gone.
void apply_flag_rule(Database& db, int64_t message_id, const MessageLocation& at, std::string_view imap_flag,
                     std::string_view local_flag) {
  if (auto message = get_message(db, message_id); message && *message) {
    auto names = parse_flags((*message)->flags);
    if (std::find(names.begin(), names.end(), local_flag) == names.end()) {
      names.emplace_back(local_flag);
      (void)update_message_flags(db, message_id, names);
    }
  }
  QueuedOp op = queued_op_at(at, "flag");
  op.imap_flag = std::string(imap_flag);
  op.flag_add = true;
  (void)enqueue_op(db, op);
}

void move_away(Database& db, int64_t message_id, const MessageLocation& at, std::string op_type,
               const std::string& target) {
  QueuedOp op = queued_op_at(at, std::move(op_type));
  op.target_folder = target;
  (void)enqueue_op(db, op);
  (void)delete_message(db, message_id);  // also when the queue write failed
}

}  // namespace

std::vector<Rule> load_inbox_rules(Database& db) { return enabled_rules(db).value_or(std::vector<Rule>{}); }

bool rule_matches(const Rule& rule, const HeaderRecord& record) {
  const auto text = tested_text(rule, record);
  if (!text) return false;
  return to_lower(*text).find(to_lower(trim_whitespace(rule.value))) != std::string::npos;
}

void apply_rules(Database& db, const std::vector<Rule>& rules, int64_t message_id, const HeaderRecord& record) {
  const auto rule = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return rule_matches(r, record); });
  if (rule == rules.end()) return;
  auto location = get_message_location(db, message_id);
  if (!location || !*location) return;
  const MessageLocation& at = **location;

  if (rule->action == "read") {
    apply_flag_rule(db, message_id, at, "\\Seen", "seen");
  } else if (rule->action == "star") {
    apply_flag_rule(db, message_id, at, "\\Flagged", "flagged");
  } else if (rule->action == "move") {
    if (!rule->action_arg) return;
    auto folder = folder_by_role(db, at.account_id, *rule->action_arg);
    if (!folder || !*folder) return;
    move_away(db, message_id, at, "move", (*folder)->name);
  } else if (rule->action == "delete") {
    auto trash = folder_by_role(db, at.account_id, "trash");
    if (!trash || !*trash) {
      logger().warn("Правило delete пропущено: у аккаунта {} нет Корзины (безвозвратное удаление запрещено)",
                    at.account_email);
      return;
    }
    move_away(db, message_id, at, "delete", (*trash)->name);
  }
}

}  // namespace astel
