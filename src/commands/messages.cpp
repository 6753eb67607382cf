#include "commands/messages.h"

#include <algorithm>

#include "core/open_message.h"
#include "storage/message_lists.h"
#include "storage/messages.h"
#include "util/time.h"

namespace astel {
namespace {

// Whole seconds of the wall clock; a clock before 1970 counts as 0.
int64_t view_now() { return std::max<int64_t>(0, unix_now()); }

}  // namespace

Result<std::vector<MessageSummary>> messages_list(Database& db, int64_t folder_id, uint32_t offset, uint32_t limit) {
  return folder_messages_page(db, folder_id, offset, limit);
}

Result<std::vector<MessageSummary>> messages_unified(Database& db, uint32_t offset, uint32_t limit) {
  return message_view_page(db, MessageView::Unified, offset, limit, view_now());
}
Result<std::vector<MessageSummary>> messages_unread(Database& db, uint32_t offset, uint32_t limit) {
  return message_view_page(db, MessageView::Unread, offset, limit, view_now());
}
Result<std::vector<MessageSummary>> messages_with_attachments(Database& db, uint32_t offset, uint32_t limit) {
  return message_view_page(db, MessageView::WithAttachments, offset, limit, view_now());
}
Result<std::vector<MessageSummary>> messages_snoozed(Database& db, uint32_t offset, uint32_t limit) {
  return message_view_page(db, MessageView::Snoozed, offset, limit, view_now());
}

PayloadResult<MessageBody> messages_get_body(Database& db, PoolRegistry& pools, int64_t message_id) {
  return open_message(db, pools, message_id);
}

Result<std::vector<Attachment>> messages_attachments_list(Database& db, int64_t message_id) {
  return attachments_by_message(db, message_id);
}

}  // namespace astel
