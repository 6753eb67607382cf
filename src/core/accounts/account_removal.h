// Removing an account with everything the program keeps of it: its background work, its pooled IMAP
// sessions, its cached mail with the search rows, its queued mail and operations, and its secrets.
#pragma once

#include <cstdint>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;
class SecretStore;
class PoolRegistry;

// Steps in this order, each lock taken alone: stop the IDLE watcher, drop the session pool
// (when there is one), delete the rows (search rows first, then the account with its cascades),
// drop the pool again (for sessions opened meanwhile), delete both secrets, log the removal, purge the operation queue. When the rows cannot be deleted
// nothing further happens (the secrets stay, so the account can still log in). A secret that
// cannot be deleted, or a purge that fails, is logged at WARN and the removal still succeeds.
Result<void> remove_account(Database& db, SecretStore& secrets, PoolRegistry* pools, const Account& account);

}  // namespace astel
