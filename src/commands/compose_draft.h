// compose_save_draft: the composer's message as a draft on the server.
#pragma once

#include "commands/compose.h"

namespace astel {

class PoolRegistry;

// Refuses a NUL in any field (refuse_nul), decodes the attachments (INVALID for one that is not
// base64; no recipient check), then saves the draft in the account's drafts folder. Answers 0.
PayloadResult<int> compose_save_draft(Database& db, PoolRegistry& pools, DraftIn draft);

}  // namespace astel
