#include "storage/migrations.h"

#include <array>

namespace astel {
namespace {

constexpr std::string_view kV001 = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT,
  provider TEXT NOT NULL,
  imap_host TEXT,
  imap_port INTEGER,
  smtp_host TEXT,
  smtp_port INTEGER,
  auth_type TEXT NOT NULL,
  keyring_ref TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_sync_at INTEGER
);

CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  role TEXT,
  uidvalidity INTEGER,
  last_seen_uid INTEGER DEFAULT 0,
  UNIQUE(account_id, name)
);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  message_id TEXT,
  thread_key TEXT,
  subject TEXT,
  from_addr TEXT,
  from_name TEXT,
  to_addrs TEXT,
  cc_addrs TEXT,
  date_utc INTEGER,
  flags TEXT,
  snippet TEXT,
  has_attachments INTEGER DEFAULT 0,
  size_bytes INTEGER,
  body_downloaded INTEGER DEFAULT 0,
  snoozed_until INTEGER,
  UNIQUE(folder_id, uid)
);

CREATE TABLE IF NOT EXISTS message_bodies (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  text_plain TEXT,
  html_sanitized TEXT
);

CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  filename TEXT,
  mime_type TEXT,
  size_bytes INTEGER,
  content_id TEXT,
  file_path TEXT
);

CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  raw_mime BLOB NOT NULL,
  send_after INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  error TEXT,
  created_at INTEGER NOT NULL
);

CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  subject, from_addr, from_name, to_addrs, body_text,
  content='',
  tokenize='unicode61 remove_diacritics 2'
);

CREATE INDEX IF NOT EXISTS idx_messages_folder_date ON messages(folder_id, date_utc DESC);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_key);
CREATE INDEX IF NOT EXISTS idx_messages_snoozed ON messages(snoozed_until) WHERE snoozed_until IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_folders_account ON folders(account_id);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
CREATE INDEX IF NOT EXISTS idx_outbox_account_status ON outbox(account_id, status);
CREATE INDEX IF NOT EXISTS idx_outbox_send_after ON outbox(send_after);
)sql";

constexpr std::string_view kV002 = R"sql(
CREATE TABLE IF NOT EXISTS op_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  imap_host TEXT NOT NULL,
  imap_port INTEGER NOT NULL,
  email TEXT NOT NULL,
  keyring_ref TEXT NOT NULL,
  uid INTEGER NOT NULL,
  source_folder TEXT NOT NULL,
  op_type TEXT NOT NULL,
  imap_flag TEXT,
  flag_add INTEGER,
  target_folder TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_opqueue_ready ON op_queue(status, next_attempt);
)sql";

constexpr std::string_view kV003 = R"sql(
CREATE TABLE IF NOT EXISTS rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  field TEXT NOT NULL,
  value TEXT NOT NULL,
  action TEXT NOT NULL,
  action_arg TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE INDEX IF NOT EXISTS idx_rules_enabled ON rules(enabled, sort_order);
)sql";

// The contentless table cannot delete or rewrite a row; an ordinary one can.
constexpr std::string_view kV004 = R"sql(
DROP TABLE IF EXISTS messages_fts;
CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, from_addr, from_name, to_addrs, body_text,
  tokenize='unicode61 remove_diacritics 2'
);
INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text)
  SELECT id, COALESCE(subject, ''), COALESCE(from_addr, ''), COALESCE(from_name, ''),
         COALESCE(to_addrs, ''), ''
  FROM messages;
)sql";

constexpr std::string_view kV005 = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  data TEXT NOT NULL
);
)sql";

constexpr std::string_view kV006 = R"sql(
ALTER TABLE accounts ADD COLUMN smtp_saves_sent INTEGER NOT NULL DEFAULT 1;
)sql";

constexpr std::string_view kV007 = R"sql(
ALTER TABLE messages ADD COLUMN references_ids TEXT;
)sql";

constexpr std::string_view kV008 = R"sql(
ALTER TABLE message_bodies ADD COLUMN html_with_images TEXT;
)sql";

constexpr std::string_view kV009 = R"sql(
ALTER TABLE op_queue ADD COLUMN uidvalidity INTEGER;
)sql";

constexpr std::string_view kV010 = R"sql(
ALTER TABLE folders ADD COLUMN history_complete INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kV011 = R"sql(
CREATE TABLE IF NOT EXISTS trusted_senders (
  email TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
)sql";

// Connection details are read from the account when an operation runs, not copied into the queue.
constexpr std::string_view kV012 = R"sql(
CREATE TABLE op_queue_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  source_folder TEXT NOT NULL,
  op_type TEXT NOT NULL,
  imap_flag TEXT,
  flag_add INTEGER,
  target_folder TEXT,
  uidvalidity INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL
);
INSERT INTO op_queue_new (id, account_id, uid, source_folder, op_type, imap_flag, flag_add,
                          target_folder, uidvalidity, status, attempts, next_attempt, last_error,
                          created_at)
  SELECT id, account_id, uid, source_folder, op_type, imap_flag, flag_add,
         target_folder, uidvalidity, status, attempts, next_attempt, last_error, created_at
  FROM op_queue;
DROP TABLE op_queue;
ALTER TABLE op_queue_new RENAME TO op_queue;
CREATE INDEX IF NOT EXISTS idx_opqueue_ready ON op_queue(status, next_attempt);
)sql";

constexpr std::string_view kV013 = R"sql(
CREATE TABLE IF NOT EXISTS contacts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE,
  name TEXT,
  note TEXT,
  source TEXT NOT NULL DEFAULT 'auto',
  name_locked INTEGER NOT NULL DEFAULT 0,
  times_seen INTEGER NOT NULL DEFAULT 0,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_contacts_email ON contacts(email);
CREATE INDEX IF NOT EXISTS idx_contacts_rank ON contacts(times_seen DESC, last_seen_at DESC);
)sql";

// A message that met a network fault waits for another try: how many it has had and when the first failed.
constexpr std::string_view kV014 = R"sql(
ALTER TABLE outbox ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE outbox ADD COLUMN first_failed_at INTEGER;
)sql";

// The search rows are written with ё as е (fold_yo), and so are the query terms; rows written before
// are brought to that form once. Only rows holding one are rewritten.
constexpr std::string_view kV015 = R"sql(
UPDATE messages_fts SET
  subject = replace(replace(subject, 'ё', 'е'), 'Ё', 'Е'),
  from_addr = replace(replace(from_addr, 'ё', 'е'), 'Ё', 'Е'),
  from_name = replace(replace(from_name, 'ё', 'е'), 'Ё', 'Е'),
  to_addrs = replace(replace(to_addrs, 'ё', 'е'), 'Ё', 'Е'),
  body_text = replace(replace(body_text, 'ё', 'е'), 'Ё', 'Е')
WHERE instr(subject || from_addr || from_name || to_addrs || body_text, 'ё') > 0
   OR instr(subject || from_addr || from_name || to_addrs || body_text, 'Ё') > 0;
)sql";

// Texts made from HTML before block and cell tags set words apart ran words together. Every body with
// HTML is listed here; the start-up makes its text, snippet and search row again and takes it off.
constexpr std::string_view kV016 = R"sql(
CREATE TABLE IF NOT EXISTS body_text_rebuild (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO body_text_rebuild (message_id)
  SELECT message_id FROM message_bodies WHERE html_sanitized IS NOT NULL;
)sql";

// Nameless inline text parts were once listed as attachments; an attachment is found again by its place
// in that list, so such bodies are read anew from the server when next opened.
constexpr std::string_view kV017 = R"sql(
CREATE TEMP TABLE reparsed_bodies AS
  SELECT DISTINCT message_id FROM attachments
  WHERE (filename IS NULL OR filename = '') AND lower(mime_type) IN ('text/plain', 'text/html');
DELETE FROM attachments WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
DELETE FROM message_bodies WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
DELETE FROM body_text_rebuild WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
UPDATE messages SET body_downloaded = 0 WHERE id IN (SELECT message_id FROM reparsed_bodies);
DROP TABLE reparsed_bodies;
)sql";

// A second plain or HTML alternative, or one without a Content-Type, was listed as a nameless
// attachment, and a part whose type had no subtype lost its name; as for V017, such bodies are read
// anew from the server when next opened.
constexpr std::string_view kV018 = R"sql(
CREATE TEMP TABLE reparsed_bodies AS
  SELECT DISTINCT message_id FROM attachments
  WHERE ((filename IS NULL OR filename = '') AND (mime_type IS NULL OR lower(mime_type) IN ('text/plain', 'text/html')))
     OR instr(mime_type, '/') = 0;
DELETE FROM attachments WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
DELETE FROM message_bodies WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
DELETE FROM body_text_rebuild WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
UPDATE messages SET body_downloaded = 0 WHERE id IN (SELECT message_id FROM reparsed_bodies);
DROP TABLE reparsed_bodies;
)sql";

// An attachment is found again by its MIME part path, checked against its name and type, no longer
// by its place in the list, which a change in how parts are read can shift. Rows stored before have
// no path: their bodies are read anew from the server when next opened, as are bodies whose text
// begins with a byte-order mark, which were once the raw header that followed the mark.
constexpr std::string_view kV019 = R"sql(
ALTER TABLE attachments ADD COLUMN part_path TEXT;
CREATE TEMP TABLE reparsed_bodies AS
  SELECT message_id FROM attachments
  UNION SELECT message_id FROM message_bodies WHERE substr(text_plain, 1, 1) = char(65279);
DELETE FROM attachments WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
DELETE FROM message_bodies WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
DELETE FROM body_text_rebuild WHERE message_id IN (SELECT message_id FROM reparsed_bodies);
UPDATE messages SET body_downloaded = 0 WHERE id IN (SELECT message_id FROM reparsed_bodies);
DROP TABLE reparsed_bodies;
)sql";

constexpr std::array<Migration, 19> kMigrations{{
    {"V001__init", kV001},
    {"V002__op_queue", kV002},
    {"V003__rules", kV003},
    {"V004__fts_rebuild", kV004},
    {"V005__settings", kV005},
    {"V006__account_sent_copy", kV006},
    {"V007__message_references", kV007},
    {"V008__body_images", kV008},
    {"V009__op_queue_uidvalidity", kV009},
    {"V010__folder_history", kV010},
    {"V011__trusted_senders", kV011},
    {"V012__op_queue_drop_creds", kV012},
    {"V013__contacts", kV013},
    {"V014__outbox_retry", kV014},
    {"V015__search_fold_yo", kV015},
    {"V016__body_text_rebuild", kV016},
    {"V017__nameless_text_parts", kV017},
    {"V018__alternative_parts", kV018},
    {"V019__attachment_part_paths", kV019},
}};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

}  // namespace astel
