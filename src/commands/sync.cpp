/*
 * One account sync from the context's services; db and pools must be set.
 */
#include "commands/sync.h"

#include "core/sync/sync.h"

namespace astel {

PayloadResult<void> sync_now(AppContext& ctx, int64_t account_id) {
  return sync_account(SyncServices{*ctx.db, *ctx.pools, ctx.shell}, account_id);
}

}  // namespace astel
