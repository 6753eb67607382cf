// The stored accounts after adding: listing, editing the connection settings, the Sent-copy switch and
// removal.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/accounts.h"
#include "core/signin/connection_test.h"
#include "models/error.h"
#include "models/rows.h"
#include "storage/accounts.h"

namespace astel {

class Database;
class SecretStore;
class PoolRegistry;

Result<std::vector<Account>> accounts_list(Database& db);

// Writes all five settings as given (none is NULL, so a caller that keeps a value sends it) and
// answers the account; NOT_FOUND "Аккаунт не найден" (without a log line) for an unknown id.
PayloadResult<Account> accounts_update(Database& db, int64_t id, const AccountSettings& settings);

// Also succeeds for an unknown id.
Result<void> accounts_set_sent_copy(Database& db, int64_t id, bool smtp_saves_sent);

// NOT_FOUND "Аккаунт не найден" (without a log line) for an unknown id, changing nothing.
PayloadResult<void> accounts_remove(Database& db, SecretStore& secrets, PoolRegistry* pools, int64_t id);

// Tests the typed settings (ports taken as their low 16 bits); displayName and provider are not used.
Result<ConnectionTestResult> accounts_test_connection(const net::TlsSettings& tls,
                                                      const AddPasswordAccountParams& params,
                                                      const ConnectionTestLimits& limits = {});

}  // namespace astel
