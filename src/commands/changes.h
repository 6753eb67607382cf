// The commands that change messages: flags, snooze, move and delete. Each changes the cache at once
// and queues what the server must follow (storage/queue); they never talk to a server. Ids are taken
// in the order given; an id that matches no cached message is skipped. A database failure stops the
// command where it is (what earlier ids changed stays changed) and answers DB_ERROR.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "models/error.h"

namespace astel {

class Database;
class ShellPort;

// Adds (value true, once) or removes (every entry) the flag name in each message's flags, then, for
// "seen", "flagged" and "answered", queues one flag change per message; "seen" also refreshes the
// tray's unread count.
Result<void> messages_set_flags(Database& db, ShellPort* shell, const std::vector<int64_t>& ids, std::string_view flag,
                                bool value);

// Snoozes each message until the time; 0 or less ends the snooze.
Result<void> messages_snooze(Database& db, const std::vector<int64_t>& ids, int64_t until_ts);

// Queues a move of each message into the folder and removes it from the cache. A folder that does not
// exist, or that belongs to another account than one of the messages, answers NOT_FOUND "Папка не
// найдена" before anything changes.
PayloadResult<void> messages_move(Database& db, const std::vector<int64_t>& ids, int64_t target_folder_id);

// Resolves every message's target first (its account's trash; deleted for good when the message is in
// the trash already, or when the account has none and expunge is set), then queues each deletion and
// removes the message from the cache. An account without a trash and expunge unset answers
// TRASH_NOT_FOUND and nothing changes.
PayloadResult<void> messages_delete(Database& db, const std::vector<int64_t>& ids, bool expunge);

}  // namespace astel
