/*
 * Saves composer input as a server draft. It uses the same NUL refusal and attachment decoding as
 * sending, but does no recipient check.
 */
#include "commands/compose_draft.h"

#include "core/sending/drafts.h"
#include "util/try.h"

namespace astel {

PayloadResult<int> compose_save_draft(Database& db, PoolRegistry& pools, DraftIn in) {
  ASTEL_TRY(refuse_nul(in));
  auto draft = ASTEL_TRY(draft_from_input(std::move(in)));
  ASTEL_TRY(save_draft(db, pools, draft));
  return 0;
}

}  // namespace astel
