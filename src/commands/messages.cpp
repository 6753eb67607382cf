/*
 * Thin command bodies over the storage and reading layers. The lists pass straight through, and
 * the cross-account views add the current second, clamped at zero. The remote-image command
 * answers from the stored inlined HTML, then from the in-memory hold, and only then inlines
 * afresh, keeping the result in one of those two places. Both trust commands first look up the
 * message's From address and fail the same way for an unknown message.
 */
#include "commands/messages.h"

#include <algorithm>

#include "core/reading/open_message.h"
#include "storage/message_lists.h"
#include "storage/messages.h"
#include "storage/trusted_senders.h"
#include "util/text.h"
#include "util/time.h"
#include "util/try.h"

namespace astel {
namespace {

// A From address that is missing or blank names no sender.
std::optional<std::string> sender_of(const MessageSummary& m) {
  // Trimming is only for the blank check; the address is returned as stored, surrounding
  // whitespace included.
  if (!m.from_addr || trim_whitespace(*m.from_addr).empty()) return std::nullopt;
  return m.from_addr;
}

// Whole seconds of the wall clock; a clock before 1970 counts as 0.
int64_t view_now() { return std::max<int64_t>(0, unix_now()); }

}  // namespace

Result<std::vector<MessageSummary>> messages_list(Database& db, int64_t folder_id, uint32_t offset, uint32_t limit) {
  return folder_messages_page(db, folder_id, offset, limit);
}

Result<std::vector<MessageSummary>> messages_unified(Database& db, uint32_t offset, uint32_t limit) {
  // Each call reads the clock itself, so pages fetched across a second boundary may disagree on
  // what is snoozed now.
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

Result<std::string> messages_inline_remote_images(Database& db, const net::TlsSettings& tls, int64_t message_id,
                                                  RemoteImageHold& hold, const AddressFilter& filter) {
  // A stored answer is checked before the hold, so a held answer is used only while nothing is
  // stored.
  if (auto stored = ASTEL_TRY(stored_html_with_images(db, message_id))) return std::move(*stored);
  if (auto held = hold.held(message_id)) return std::move(*held);
  auto body = ASTEL_TRY(get_message_body(db, message_id));
  if (!body) return fail(AppError::message_not_found());
  // A message without sanitised HTML gives an empty string, not an error.
  if (!body->html_sanitized) return std::string();
  std::string& html = *body->html_sanitized;
  // Nothing to fetch: this HTML is neither stored nor held, so every call checks it again.
  if (html.empty() || extract_remote_image_urls(html).empty()) return std::move(html);

  InlinedImages inlined = ASTEL_TRY(inline_remote_images(html, tls, filter));
  // A settled answer is stored and found by the first check from then on; any other answer goes to
  // the hold.
  if (inlined.settled) {
    // A failure to store is returned as the error, and the HTML inlined by this call is lost.
    ASTEL_TRY(store_html_with_images(db, message_id, inlined.html));
  } else {
    hold.hold(message_id, inlined.html);
  }
  return std::move(inlined.html);
}

Result<bool> messages_sender_trusted(Database& db, int64_t message_id) {
  auto message = ASTEL_TRY(get_message(db, message_id));
  if (!message) return fail(AppError::message_not_found());
  auto sender = sender_of(*message);
  // A missing sender is a plain false here, while the trust command fails for the same case.
  if (!sender) return false;
  return is_trusted_sender(db, *sender);
}

Result<void> messages_trust_sender(Database& db, int64_t message_id, bool trust) {
  auto message = ASTEL_TRY(get_message(db, message_id));
  if (!message) return fail(AppError::message_not_found());
  auto sender = sender_of(*message);
  if (!sender) return fail(AppError::invalid_op("У письма нет адреса отправителя"));
  // Both storage calls get the address as sender_of gave it, untrimmed.
  return trust ? add_trusted_sender(db, *sender) : remove_trusted_sender(db, *sender);
}

}  // namespace astel
