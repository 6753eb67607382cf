// The message lists (one folder, and the views across accounts) and opening one message.
#pragma once

#include <cstdint>
#include <vector>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;
class PoolRegistry;

// One folder, newest first; snoozed messages included.
Result<std::vector<MessageSummary>> messages_list(Database& db, int64_t folder_id, uint32_t offset, uint32_t limit);

// Views across accounts, taken at the current second. The inbox views read folders of role 'inbox'
// only and leave out what is snoozed now; the snoozed view lists what is snoozed now in any folder,
// soonest first.
Result<std::vector<MessageSummary>> messages_unified(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_unread(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_with_attachments(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_snoozed(Database& db, uint32_t offset, uint32_t limit);

// The body of a cached message (core/open_message.h); failures come as the reply's payload.
PayloadResult<MessageBody> messages_get_body(Database& db, PoolRegistry& pools, int64_t message_id);

// The stored attachment descriptions of a message, by id; [] for a message not in the cache.
Result<std::vector<Attachment>> messages_attachments_list(Database& db, int64_t message_id);

}  // namespace astel
