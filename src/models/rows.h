// The records read from database rows, and the JSON objects the commands send for them.
// Key order of each JSON form is fixed; optional fields are written as null, never left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace astel {

struct Account {
  int64_t id = 0;
  std::string email;
  std::optional<std::string> display_name;
  std::string provider;
  std::optional<std::string> imap_host;
  std::optional<int32_t> imap_port;
  std::optional<std::string> smtp_host;
  std::optional<int32_t> smtp_port;
  std::string auth_type;  // "password" or "oauth2"
  int64_t created_at = 0;
  std::optional<int64_t> last_sync_at;
  bool smtp_saves_sent = true;
  bool operator==(const Account&) const = default;
};

struct Folder {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string name;  // as the server lists it
  std::optional<std::string> role;
  std::optional<int64_t> uidvalidity;
  int64_t last_seen_uid = 0;
  bool history_complete = false;
  bool operator==(const Folder&) const = default;
};

struct MessageSummary {
  int64_t id = 0;
  int64_t folder_id = 0;
  int64_t account_id = 0;
  int64_t uid = 0;
  std::optional<std::string> message_id;  // the Message-ID header
  std::optional<std::string> thread_key;
  std::optional<std::string> subject;
  std::optional<std::string> from_addr;
  std::optional<std::string> from_name;
  std::optional<std::string> to_addrs;
  std::optional<std::string> cc_addrs;
  std::optional<int64_t> date_utc;
  std::optional<std::string> flags;  // the stored JSON array text
  std::optional<std::string> snippet;
  bool has_attachments = false;
  std::optional<int64_t> size_bytes;
  bool body_downloaded = false;
  std::optional<int64_t> snoozed_until;
  std::optional<std::string> references_ids;
  bool operator==(const MessageSummary&) const = default;
};

struct MessageBody {
  int64_t message_id = 0;
  std::optional<std::string> text_plain;
  std::optional<std::string> html_sanitized;
  bool operator==(const MessageBody&) const = default;
};

struct Attachment {
  int64_t id = 0;
  int64_t message_id = 0;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> content_id;
  std::optional<std::string> file_path;  // absent until saved locally
  // The MIME part path that finds the part again in the message (kept from the UI: no use there);
  // absent in rows stored before paths were.
  std::optional<std::string> part_path;
  bool operator==(const Attachment&) const = default;
};

struct Contact {
  int64_t id = 0;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> note;
  std::string source;  // "auto" or "manual"
  bool name_locked = false;
  int64_t times_seen = 0;
  std::optional<int64_t> last_seen_at;
  bool operator==(const Contact&) const = default;
};

struct Rule {
  int64_t id = 0;
  std::string name;
  std::string field;
  std::string value;
  std::string action;
  std::optional<std::string> action_arg;
  bool enabled = true;
  int64_t sort_order = 0;
  bool operator==(const Rule&) const = default;
};

// Where a cached message lives on the server. Internal; never sent to the page.
struct MessageLocation {
  int64_t uid = 0;
  int64_t account_id = 0;
  std::string folder_name;
  std::optional<std::string> role;
  std::optional<int64_t> uidvalidity;
  std::string account_email;
  bool operator==(const MessageLocation&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Account& v);
void to_json(nlohmann::ordered_json& j, const Folder& v);
void to_json(nlohmann::ordered_json& j, const MessageSummary& v);
void to_json(nlohmann::ordered_json& j, const MessageBody& v);
void to_json(nlohmann::ordered_json& j, const Attachment& v);
void to_json(nlohmann::ordered_json& j, const Contact& v);
void to_json(nlohmann::ordered_json& j, const Rule& v);

}  // namespace astel
