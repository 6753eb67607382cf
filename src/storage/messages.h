// Message store: the queries over messages, message_bodies, attachments and messages_fts.
// Each function taking the Database holds its lock for its own statements only; the body-store
// functions take the Connection of a transaction their caller has opened under the lock.
// Failures are AppError::database; a missing row is an absent value, not an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/header_record.h"
#include "models/rows.h"
#include "storage/database.h"
#include "storage/folders.h"

namespace astel {

// Inserts or updates the (folder, uid) row from a fetched header (an existing row keeps its id,
// snippet, has_attachments, body_downloaded and snoozed_until), refreshes its search row and
// collects its correspondents into the address book. The search row's body text is rebuilt from
// the cached body when there is one, else empty. Only the upsert's failure is returned.
Result<int64_t> store_header(Database& db, int64_t folder_id, const HeaderRecord& record);

// store_header for each record, all in one transaction under one hold of the lock (the accounts are
// read before it). A record whose row cannot be written is left out, with its error in its place of
// the answer, and the others stay. The call fails, leaving nothing of it, when the transaction
// cannot go on or commit. With `state`, the folder's sync state is written in the same transaction,
// its last_seen_uid raised to the highest UID stored.
Result<std::vector<Result<int64_t>>> store_headers(Database& db, int64_t folder_id,
                                                  std::span<const HeaderRecord> records,
                                                  std::optional<FolderSyncState> state = std::nullopt);

Result<std::optional<MessageSummary>> get_message(Database& db, int64_t message_id);
Result<std::optional<MessageLocation>> get_message_location(Database& db, int64_t message_id);
// flags_json: the stored JSON array text.
Result<void> update_message_flags(Database& db, int64_t message_id, std::string_view flags_json);
// The same from the names, written as the compact JSON array.
Result<void> update_message_flags(Database& db, int64_t message_id, const std::vector<std::string>& flags);
// An absent time ends the snooze.
Result<void> set_snoozed_until(Database& db, int64_t message_id, std::optional<int64_t> until);
// Removes the search row, then the message (body and attachments follow by cascade).
Result<void> delete_message(Database& db, int64_t message_id);
// delete_message for each id, all in one transaction: every one goes or none.
Result<void> delete_messages(Database& db, const std::vector<int64_t>& message_ids);
// Every cached message of the folder and its search row, under one hold of the lock (no transaction).
Result<void> delete_folder_messages(Database& db, int64_t folder_id);
// The server's flags of the folder's messages by UID (nothing for a UID not cached, nothing written
// where they are as stored): one UPDATE each, all in one transaction. An UPDATE that fails is left
// out and the others stay; the call fails only when the transaction cannot go on or commit.
struct UidFlags {
  int64_t uid = 0;
  std::string flags;  // the stored form (flags_json)
};
Result<void> update_flags_by_uids(Database& db, int64_t folder_id, std::span<const UidFlags> updates);
// The stored form of a flag list: a compact JSON array of the names in their order.
std::string flags_json(const std::vector<std::string>& flags);
// The id of the folder's cached message with that UID; absent when it is not cached.
Result<std::optional<int64_t>> message_id_by_uid(Database& db, int64_t folder_id, int64_t uid);
// (message id, UID) of every cached message of the folder, in no set order.
Result<std::vector<std::pair<int64_t, int64_t>>> cached_uids(Database& db, int64_t folder_id);
// A cached message with its flags in their stored form (flags_json).
struct CachedFlags {
  int64_t id = 0;
  int64_t uid = 0;
  std::string flags;
};
// Every cached message of the folder with its flags, by UID.
Result<std::vector<CachedFlags>> cached_flags(Database& db, int64_t folder_id);

Result<std::optional<MessageBody>> get_message_body(Database& db, int64_t message_id);
// The body's HTML with its remote images inlined; absent when none is stored (or no body).
Result<std::optional<std::string>> stored_html_with_images(Database& db, int64_t message_id);
Result<void> store_html_with_images(Database& db, int64_t message_id, std::string_view html);
Result<std::optional<Attachment>> get_attachment(Database& db, int64_t attachment_id);
Result<std::vector<Attachment>> attachments_by_message(Database& db, int64_t message_id);
Result<void> set_attachment_path(Database& db, int64_t attachment_id, std::string_view path);

// Replaces the message's search row. Takes the lock; never call it while holding the lock.
Result<void> replace_fts_row(Database& db, int64_t message_id, std::string_view subject,
                             std::string_view from_addr, std::string_view from_name,
                             std::string_view to_addrs, std::string_view body_text);
// The text a body contributes to the search row: the plain text whole, else an excerpt of the
// sanitised HTML, else the empty text.
std::string fts_body_text(const std::optional<std::string>& text_plain,
                          const std::optional<std::string>& html_sanitized);

// What a body gives the message list: the first 160 characters of its text as they are, else an
// excerpt of its sanitised HTML; absent when it has neither.
std::optional<std::string> body_snippet(const std::optional<std::string>& text_plain,
                                        const std::optional<std::string>& html_sanitized);

// A cached body listed (by a migration) to have its text, snippet and search row made again.
struct ListedBody {
  int64_t message_id = 0;
  std::optional<std::string> text_plain;
  std::optional<std::string> html_sanitized;
};
// Takes up to `batch` bodies off that list in one transaction. `retext` gives a body its new text,
// or nothing to keep the one it has; from the text and the HTML the message's snippet and the body
// text of its search row are written again. Returns how many were taken: 0 once the list is empty.
Result<std::size_t> rewrite_listed_bodies(
    Database& db, std::size_t batch, const std::function<std::optional<std::string>(const ListedBody&)>& retext);

// Body store: only inside a transaction the caller holds open under the lock, e.g.
//   db.transaction([&](Connection& tx) { upsert_message_body(tx, ...); ... });
// whose commit is the final step. They throw DbError like every Connection call, which rolls the
// whole transaction back.
void upsert_message_body(Connection& tx, int64_t message_id, const std::optional<std::string>& text_plain,
                         const std::optional<std::string>& html_sanitized);
int64_t insert_attachment(Connection& tx, int64_t message_id, const std::optional<std::string>& filename,
                          const std::optional<std::string>& mime_type, int64_t size_bytes,
                          const std::optional<std::string>& content_id, std::string_view part_path);
// Removes the message's attachment rows (before a new list is inserted).
void delete_message_attachments(Connection& tx, int64_t message_id);
// An absent snippet keeps the stored one.
void mark_body_downloaded(Connection& tx, int64_t message_id, bool has_attachments,
                          const std::optional<std::string>& snippet);
// The sender of a row whose header gave none (neither name nor address); a row with one keeps it.
void fill_missing_sender(Connection& tx, int64_t message_id, const std::optional<std::string>& from_name,
                         const std::optional<std::string>& from_addr);

}  // namespace astel
