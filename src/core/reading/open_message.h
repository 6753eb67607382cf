// Opening a message: its body from the cache, or else fetched from the server once, parsed,
// sanitised and stored with its attachment list and snippet in one transaction, then given its
// search text. Used by messages_get_body; IDLE and later features open messages the same way.
#pragma once

#include <cstdint>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;
class PoolRegistry;

// A message the server no longer holds under the folder's stored UIDVALIDITY is MessageNotFound and
// nothing is stored. The failure comes as the reply's payload: a lease failure as the pool
// converted and logged it, every other one converted (and logged) here.
PayloadResult<MessageBody> open_message(Database& db, PoolRegistry& pools, int64_t message_id);

}  // namespace astel
