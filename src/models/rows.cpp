/*
 * Writes each database row record as the JSON object the commands send. Every to_json builds its
 * keys in insertion order on nlohmann::ordered_json. nlohmann finds these functions by
 * argument-dependent lookup, so a record or a vector of records converts by plain assignment.
 * Optional members go through opt, which writes null for an absent value, so every key is always
 * present.
 */
#include "models/rows.h"

namespace astel {
namespace {

using nlohmann::ordered_json;

// T must itself convert to ordered_json; an engaged optional holding an empty string writes "" and
// not null.
template <typename T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

void to_json(ordered_json& j, const Account& v) {
  // Resetting to an empty object first drops whatever j held before, so the keys come out in
  // exactly this order.
  j = ordered_json::object();
  j["id"] = v.id;
  j["email"] = v.email;
  j["displayName"] = opt(v.display_name);
  j["provider"] = v.provider;
  j["imapHost"] = opt(v.imap_host);
  j["imapPort"] = opt(v.imap_port);
  j["smtpHost"] = opt(v.smtp_host);
  j["smtpPort"] = opt(v.smtp_port);
  j["authType"] = v.auth_type;
  j["createdAt"] = v.created_at;
  j["lastSyncAt"] = opt(v.last_sync_at);
  j["smtpSavesSent"] = v.smtp_saves_sent;
}

void to_json(ordered_json& j, const Folder& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["accountId"] = v.account_id;
  j["name"] = v.name;
  j["role"] = opt(v.role);
  j["uidvalidity"] = opt(v.uidvalidity);
  j["lastSeenUid"] = v.last_seen_uid;
  j["historyComplete"] = v.history_complete;
}

void to_json(ordered_json& j, const MessageSummary& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["folderId"] = v.folder_id;
  j["accountId"] = v.account_id;
  j["uid"] = v.uid;
  j["messageId"] = opt(v.message_id);
  j["threadKey"] = opt(v.thread_key);
  j["subject"] = opt(v.subject);
  j["fromAddr"] = opt(v.from_addr);
  j["fromName"] = opt(v.from_name);
  j["toAddrs"] = opt(v.to_addrs);
  j["ccAddrs"] = opt(v.cc_addrs);
  j["dateUtc"] = opt(v.date_utc);
  // flags is the stored JSON array text, sent to the page as a string and not as an array.
  j["flags"] = opt(v.flags);
  j["snippet"] = opt(v.snippet);
  j["hasAttachments"] = v.has_attachments;
  j["sizeBytes"] = opt(v.size_bytes);
  j["bodyDownloaded"] = v.body_downloaded;
  j["snoozedUntil"] = opt(v.snoozed_until);
  // references_ids goes out under the key references.
  j["references"] = opt(v.references_ids);
}

void to_json(ordered_json& j, const MessageBody& v) {
  j = ordered_json::object();
  j["messageId"] = v.message_id;
  j["textPlain"] = opt(v.text_plain);
  j["htmlSanitized"] = opt(v.html_sanitized);
}

void to_json(ordered_json& j, const Attachment& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["messageId"] = v.message_id;
  j["filename"] = opt(v.filename);
  j["mimeType"] = opt(v.mime_type);
  j["sizeBytes"] = opt(v.size_bytes);
  j["contentId"] = opt(v.content_id);
  // part_path is never written, so it stays internal.
  j["filePath"] = opt(v.file_path);
}

void to_json(ordered_json& j, const Contact& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["email"] = v.email;
  j["name"] = opt(v.name);
  j["note"] = opt(v.note);
  j["source"] = v.source;
  j["nameLocked"] = v.name_locked;
  j["timesSeen"] = v.times_seen;
  j["lastSeenAt"] = opt(v.last_seen_at);
}

void to_json(ordered_json& j, const Rule& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["field"] = v.field;
  j["value"] = v.value;
  j["action"] = v.action;
  j["actionArg"] = opt(v.action_arg);
  j["enabled"] = v.enabled;
  j["sortOrder"] = v.sort_order;
}

}  // namespace astel
