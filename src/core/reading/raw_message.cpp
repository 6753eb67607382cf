/*
 * Leases a pooled IMAP session for the message's account, selects its folder, compares the stored
 * UIDVALIDITY and fetches the raw message, handing the session back to the pool on every path once
 * leased.
 */
#include "core/reading/raw_message.h"

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "util/try.h"

namespace astel {

PayloadResult<std::string> fetch_message_bytes(PoolRegistry& pools, const MessageLocation& loc) {
  PooledSession lease = ASTEL_TRY(pools.lease_session(loc.account_id));  // already converted and logged
  // Each IMAP failure ends here: marking the lease not reusable before returning it makes the pool
  // close the session instead of leasing it again.
  auto closed = [&](const AppError& e) {
    lease.reusable = false;
    return_session(std::move(lease));
    return tl::unexpected(app_error_to_payload(e));
  };
  // A UID means another message once UIDVALIDITY has changed.
  auto info = imap::select_folder_info(lease.session(), loc.folder_name);
  if (!info) return closed(imap::imap_app_error(info.error()));
  if (loc.uidvalidity && (!info->uidvalidity || int64_t{*info->uidvalidity} != *loc.uidvalidity)) {
    return_session(std::move(lease));
    return tl::unexpected(app_error_to_payload(AppError::message_not_found()));
  }
  auto raw = imap::fetch_raw_message(lease.session(), loc.folder_name, static_cast<uint32_t>(loc.uid));
  if (!raw) return closed(raw.error());
  return_session(std::move(lease));
  if (!*raw) return tl::unexpected(app_error_to_payload(AppError::message_not_found()));
  return std::move(**raw);
}

}  // namespace astel
