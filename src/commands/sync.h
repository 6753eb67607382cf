// sync_now: one synchronisation run of an account (see core/sync/sync.h).
#pragma once

#include <cstdint>

#include "commands/context.h"
#include "models/error.h"

namespace astel {

// Null on success and when a run of the account was already going.
PayloadResult<void> sync_now(AppContext& ctx, int64_t account_id);

}  // namespace astel
