// Saving the message being composed as a draft in the account's drafts folder on the server. Nothing
// is written locally: the draft reaches the cache with a later synchronisation of that folder.
#pragma once

#include "models/draft.h"
#include "models/error.h"

namespace astel {

class Database;
class PoolRegistry;

// Builds the message as it would be sent, except that a recipient that does not parse (still being
// typed) is left out and none is needed, and appends it with \Draft; each save is a new message.
// NOT_FOUND "Аккаунт не найден" and NO_DRAFTS "Папка черновиков не найдена" are built without a log
// line; BUILD_ERROR carries the builder's text, IMAP_ERROR the IMAP layer's ("IMAP: ...", "TLS: ...",
// "IO: ..."); a failed lease answers the lease's payload. The leased session goes back on every
// path, and after a failed APPEND it is closed rather than reused.
PayloadResult<void> save_draft(Database& db, PoolRegistry& pools, const Draft& draft);

}  // namespace astel
