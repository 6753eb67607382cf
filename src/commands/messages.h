// The message lists (one folder, and the views across accounts) and opening one message.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;
class PoolRegistry;

// The two tests every list and count over messages shares, word for word (the tray count too).
// The not-snoozed test compares with the statement's ?3, the current time.
inline constexpr std::string_view kUnreadTest = R"((m.flags IS NULL OR m.flags NOT LIKE '%"seen"%'))";
inline constexpr std::string_view kNotSnoozedTest = "(m.snoozed_until IS NULL OR m.snoozed_until <= ?3)";

// One folder, newest first; snoozed messages included.
Result<std::vector<MessageSummary>> messages_list(Database& db, int64_t folder_id, uint32_t offset, uint32_t limit);

// Views across accounts. The inbox views read folders of role 'inbox' only and leave out what is
// snoozed now; the snoozed view lists what is snoozed now in any folder, soonest first.
Result<std::vector<MessageSummary>> messages_unified(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_unread(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_with_attachments(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_snoozed(Database& db, uint32_t offset, uint32_t limit);

// The same views with the moment they are taken at (Unix seconds).
enum class MessageView { Unified, Unread, WithAttachments, Snoozed };
Result<std::vector<MessageSummary>> messages_view(Database& db, MessageView view, uint32_t offset, uint32_t limit,
                                                  int64_t now);

// The body of a cached message: from the cache when it was opened before, else fetched from the
// server once, parsed, sanitised and stored with its attachment list and search text. A message the
// server no longer holds under the folder's stored UIDVALIDITY is NOT_FOUND and nothing is stored.
// Failures come as the reply's payload (a lease failure is passed on as the pool converted it).
PayloadResult<MessageBody> messages_get_body(Database& db, PoolRegistry& pools, int64_t message_id);

// The stored attachment descriptions of a message, by id; [] for a message not in the cache.
Result<std::vector<Attachment>> messages_attachments_list(Database& db, int64_t message_id);

}  // namespace astel
