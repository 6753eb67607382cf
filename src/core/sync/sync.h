// Bringing one account's cache up to date with its IMAP server: folder list and roles, the new
// headers of every folder, removal of what the server deleted, and the server's flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/error.h"

namespace astel {

class Database;
class PoolRegistry;
class ShellPort;

inline constexpr uint32_t kFirstPassWindow = 500;  // newest headers of a folder never synchronised
inline constexpr size_t kNewMailCap = 500;         // new headers stored per folder and run, lowest UIDs first
inline constexpr size_t kStoreChunk = 500;         // headers stored per transaction

struct SyncServices {
  Database& db;
  PoolRegistry& pools;
  ShellPort* shell = nullptr;  // for "account:connection_state"; none in some tests
};

// What a run does when another run of the account holds its lock.
enum class WhenSyncing { Skip, Wait };

// One run for the account. Answers success also when a run for the account was already going and
// `when_syncing` is Skip (then nothing is done); with Wait it runs once that one has ended. A failure comes as the payload the command replies (converted and logged where
// it passed through AppError). A folder whose command breaks the connection is logged as failed
// and the run goes on with the other folders on a new session; a run that cannot get one ends
// with that error: last_sync_at stays as it was and no "online" is sent.
PayloadResult<void> sync_account(const SyncServices& services, int64_t account_id,
                                  WhenSyncing when_syncing = WhenSyncing::Skip);

}  // namespace astel
