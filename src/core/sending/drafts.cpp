/*
 * Saves a draft by first checking that the account exists and has a drafts folder, then building
 * the message bytes, and only then leasing an IMAP session to append them to that folder.
 */
#include "core/sending/drafts.h"

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/mime/build.h"
#include "storage/accounts.h"
#include "storage/folders.h"

namespace astel {

PayloadResult<void> save_draft(Database& db, PoolRegistry& pools, const Draft& draft) {
  auto account = get_account(db, draft.account_id);
  if (!account) return tl::unexpected(app_error_to_payload(account.error()));
  if (!*account) return tl::unexpected(error_payload_new("NOT_FOUND", "Аккаунт не найден"));
  auto folder = folder_by_role(db, draft.account_id, "drafts");
  if (!folder) return tl::unexpected(app_error_to_payload(folder.error()));
  if (!*folder) return tl::unexpected(error_payload_new("NO_DRAFTS", "Папка черновиков не найдена"));
  auto bytes = mime::build_draft_message(draft);
  if (!bytes) return tl::unexpected(error_payload_with_message("BUILD_ERROR", bytes.error()));

  // The lease comes after every local check and the build, so those failures never hold a session.
  auto lease = lease_session(pools, draft.account_id);
  if (!lease) return tl::unexpected(lease.error());
  auto appended = imap::append_message_step(lease->session(), (*folder)->name, *bytes);
  // Set before return_session, so a session whose APPEND failed is not pooled again.
  if (!appended) lease->reusable = false;
  return_session(std::move(*lease));
  // The error is answered only after the session has gone back.
  if (!appended) return tl::unexpected(error_payload_with_message("IMAP_ERROR", imap::imap_error_display(appended.error())));
  return {};
}

}  // namespace astel
