// The message lists (one folder, and the views across accounts) and opening one message.
#pragma once

#include <cstdint>
#include <vector>

#include "core/reading/remote_images.h"
#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;
class PoolRegistry;
namespace net {
struct TlsSettings;
}

// One folder, newest first; snoozed messages included.
Result<std::vector<MessageSummary>> messages_list(Database& db, int64_t folder_id, uint32_t offset, uint32_t limit);

// Views across accounts, taken at the current second. The inbox views read folders of role 'inbox'
// only and leave out what is snoozed now; the snoozed view lists what is snoozed now in any folder,
// soonest first.
Result<std::vector<MessageSummary>> messages_unified(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_unread(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_with_attachments(Database& db, uint32_t offset, uint32_t limit);
Result<std::vector<MessageSummary>> messages_snoozed(Database& db, uint32_t offset, uint32_t limit);

// The body of a cached message (core/reading/open_message.h); failures come as the reply's payload.
PayloadResult<MessageBody> messages_get_body(Database& db, PoolRegistry& pools, int64_t message_id);

// The stored attachment descriptions of a message, by id; [] for a message not in the cache.
Result<std::vector<Attachment>> messages_attachments_list(Database& db, int64_t message_id);

// The message's sanitised HTML with its remote images inlined. Stored once an answer is worth
// keeping (an image came in, or every one was refused for good) and answered from the store from
// then on; an answer that is not kept is held in memory for a while instead. "" without HTML; the
// HTML as it is when it names no remote image.
Result<std::string> messages_inline_remote_images(Database& db, const net::TlsSettings& tls, int64_t message_id,
                                                  RemoteImageHold& hold = remote_image_hold(),
                                                  const AddressFilter& filter = {});

// Whether the message's sender (From, trimmed, lower-cased) is trusted; false without a sender.
Result<bool> messages_sender_trusted(Database& db, int64_t message_id);
// Trusts the sender or no longer does. InvalidOp "У письма нет адреса отправителя" without a sender.
Result<void> messages_trust_sender(Database& db, int64_t message_id, bool trust);

}  // namespace astel
