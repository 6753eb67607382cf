// Loading older mail on demand: each call stores the headers of up to 200 of the messages the
// cache lacks at or below the folder's synchronised window (the highest first, so holes fill as
// older mail does), and marks the folder's history complete once none is missing.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "models/error.h"

namespace astel {

class Database;
class PoolRegistry;

inline constexpr size_t kLoadOlderBatch = 200;

struct LoadOlderResult {
  uint32_t loaded = 0;  // headers stored by this call
  bool history_complete = false;
  bool operator==(const LoadOlderResult&) const = default;
};
// {"loaded": n, "historyComplete": b}
void to_json(nlohmann::ordered_json& j, const LoadOlderResult& r);

// An unknown folder is INVALID_OP "Папка не найдена"; a folder whose history is complete answers
// at once without the server. Otherwise waits for the account's synchronisation lock (as long as
// a running synchronisation takes), then leases a session. Lock and lease are released on every
// path; the session is not pooled again after an IMAP failure. Failures come as the payload to
// reply (a lease failure as the pool converted it).
PayloadResult<LoadOlderResult> messages_load_older(Database& db, PoolRegistry& pools, int64_t folder_id);

}  // namespace astel
