// A cached message's raw bytes from the server, for opening it and for its attachments.
#pragma once

#include <string>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class PoolRegistry;

// Leases a session, selects the folder and fetches the message whole. MessageNotFound when the folder
// no longer holds it under the UIDVALIDITY it was stored with, or the answer carries no body. The
// lease ends before the call returns; after an IMAP failure the session is closed, not reused. A
// lease failure comes as the pool converted and logged it, every other one converted (and logged) here.
PayloadResult<std::string> fetch_message_bytes(PoolRegistry& pools, const MessageLocation& loc);

}  // namespace astel
