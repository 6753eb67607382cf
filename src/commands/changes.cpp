#include "commands/changes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/sync/tray.h"
#include "models/flags.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/queue.h"
#include "util/try.h"

namespace astel {
namespace {

// A message as the queue addresses it, and the folder its change goes to.
struct Resolved {
  int64_t id = 0;
  MessageLocation location;
  std::string target;
};

// The queued row first, then the cache row: a failed queue write leaves the message where it was.
Result<void> queue_and_remove(Database& db, const std::vector<Resolved>& resolved, const std::string& op_type) {
  for (const auto& r : resolved) {
    QueuedOp op = queued_op_at(r.location, op_type);
    op.target_folder = r.target;
    ASTEL_TRY(enqueue_op(db, op));
    ASTEL_TRY(delete_message(db, r.id));
  }
  return {};
}

PayloadResult<void> as_payload(const Result<void>& r) {
  if (!r) return tl::unexpected(app_error_to_payload(r.error()));
  return {};
}

ErrorPayload folder_not_found() { return error_payload_new("NOT_FOUND", "Папка не найдена"); }

// The delete target of one message, or none when its account has no trash and expunge is unset.
Result<std::optional<std::string>> delete_target(Database& db, const MessageLocation& at, bool expunge,
                                                 std::map<int64_t, std::optional<std::string>>& trash_of) {
  if (at.role == "trash") return std::string(kExpungeTarget);
  auto known = trash_of.find(at.account_id);
  if (known == trash_of.end()) {
    auto trash = ASTEL_TRY(folder_by_role(db, at.account_id, "trash"));
    known = trash_of.emplace(at.account_id, trash ? std::optional(trash->name) : std::nullopt).first;
  }
  if (known->second) return known->second;
  if (expunge) return std::string(kExpungeTarget);
  return std::nullopt;
}

}  // namespace

Result<void> messages_set_flags(Database& db, ShellPort* shell, const std::vector<int64_t>& ids, std::string_view flag,
                                bool value) {
  for (int64_t id : ids) {
    auto message = ASTEL_TRY(get_message(db, id));
    if (!message) continue;
    auto names = parse_flags(message->flags);
    if (value) {
      if (std::find(names.begin(), names.end(), flag) == names.end()) names.emplace_back(flag);
    } else {
      std::erase(names, flag);
    }
    ASTEL_TRY(update_message_flags(db, id, names));
  }

  if (auto imap_flag = mirrored_imap_flag(flag)) {
    for (int64_t id : ids) {
      auto at = ASTEL_TRY(get_message_location(db, id));
      if (!at) continue;
      QueuedOp op = queued_op_at(*at, "flag");
      op.imap_flag = std::string(*imap_flag);
      op.flag_add = value;
      ASTEL_TRY(enqueue_op(db, op));
    }
  }
  if (flag == "seen") tray_refresh_unread(db, shell);
  return {};
}

Result<void> messages_snooze(Database& db, const std::vector<int64_t>& ids, int64_t until_ts) {
  const std::optional<int64_t> until = until_ts > 0 ? std::optional(until_ts) : std::nullopt;
  for (int64_t id : ids) ASTEL_TRY(set_snoozed_until(db, id, until));
  return {};
}

PayloadResult<void> messages_move(Database& db, const std::vector<int64_t>& ids, int64_t target_folder_id) {
  auto target = get_folder(db, target_folder_id);
  if (!target) return tl::unexpected(app_error_to_payload(target.error()));
  if (!*target) return tl::unexpected(folder_not_found());

  // The queued row names the target only by name and runs on the message's own account, so a
  // folder of another account would be a same-named folder there, or none.
  std::vector<Resolved> resolved;
  for (int64_t id : ids) {
    auto at = get_message_location(db, id);
    if (!at) return tl::unexpected(app_error_to_payload(at.error()));
    if (!*at) continue;
    if ((*at)->account_id != (*target)->account_id) return tl::unexpected(folder_not_found());
    resolved.push_back({id, std::move(**at), (*target)->name});
  }
  return as_payload(queue_and_remove(db, resolved, "move"));
}

PayloadResult<void> messages_delete(Database& db, const std::vector<int64_t>& ids, bool expunge) {
  std::map<int64_t, std::optional<std::string>> trash_of;  // account id -> its trash folder's name
  std::vector<Resolved> resolved;
  for (int64_t id : ids) {
    auto at = get_message_location(db, id);
    if (!at) return tl::unexpected(app_error_to_payload(at.error()));
    if (!*at) continue;
    auto target = delete_target(db, **at, expunge, trash_of);
    if (!target) return tl::unexpected(app_error_to_payload(target.error()));
    if (!*target) return tl::unexpected(error_payload_new("TRASH_NOT_FOUND", "Корзина не найдена на сервере"));
    resolved.push_back({id, std::move(**at), std::move(**target)});
  }
  return as_payload(queue_and_remove(db, resolved, "delete"));
}

}  // namespace astel
