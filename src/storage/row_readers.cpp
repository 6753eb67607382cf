/*
 * Maps the current row of a prepared statement onto each model record, reading columns by fixed
 * position. Each reader's indices must match its k*Columns list in row_readers.h, or the column
 * list in the header comment for locations. Adding or reordering a column therefore means changing
 * both together. Required columns use text, i64 or boolean, and nullable ones use the opt_*
 * readers. These readers are passed to read_all or read_optional, which step the statement and
 * call them once per row.
 */
#include "storage/row_readers.h"

namespace astel {

Account read_account(const Statement& st) {
  Account a;
  a.id = st.i64(0);
  a.email = st.text(1);
  a.display_name = st.opt_text(2);
  a.provider = st.text(3);
  a.imap_host = st.opt_text(4);
  // Ports are read as 32-bit, and either one may be NULL.
  a.imap_port = st.opt_i32(5);
  a.smtp_host = st.opt_text(6);
  a.smtp_port = st.opt_i32(7);
  a.auth_type = st.text(8);
  a.created_at = st.i64(9);
  a.last_sync_at = st.opt_i64(10);
  a.smtp_saves_sent = st.boolean(11);
  return a;
}

Folder read_folder(const Statement& st) {
  Folder f;
  f.id = st.i64(0);
  f.account_id = st.i64(1);
  f.name = st.text(2);
  f.role = st.opt_text(3);
  f.uidvalidity = st.opt_i64(4);
  // uidvalidity may be NULL, but last_seen_uid is required, so a NULL there does not fit.
  f.last_seen_uid = st.i64(5);
  f.history_complete = st.boolean(6);
  return f;
}

MessageSummary read_message_summary(const Statement& st) {
  MessageSummary m;
  m.id = st.i64(0);
  // Column 2 is f.account_id from the folders join, so every summary query must include that join.
  m.folder_id = st.i64(1);
  m.account_id = st.i64(2);
  m.uid = st.i64(3);
  m.message_id = st.opt_text(4);
  m.thread_key = st.opt_text(5);
  m.subject = st.opt_text(6);
  m.from_addr = st.opt_text(7);
  m.from_name = st.opt_text(8);
  m.to_addrs = st.opt_text(9);
  m.cc_addrs = st.opt_text(10);
  m.date_utc = st.opt_i64(11);
  m.flags = st.opt_text(12);
  m.snippet = st.opt_text(13);
  m.has_attachments = st.boolean(14);
  m.size_bytes = st.opt_i64(15);
  m.body_downloaded = st.boolean(16);
  m.snoozed_until = st.opt_i64(17);
  m.references_ids = st.opt_text(18);
  return m;
}

MessageBody read_message_body(const Statement& st) {
  MessageBody b;
  b.message_id = st.i64(0);
  b.text_plain = st.opt_text(1);
  b.html_sanitized = st.opt_text(2);
  return b;
}

Attachment read_attachment(const Statement& st) {
  Attachment a;
  a.id = st.i64(0);
  a.message_id = st.i64(1);
  a.filename = st.opt_text(2);
  a.mime_type = st.opt_text(3);
  a.size_bytes = st.opt_i64(4);
  a.content_id = st.opt_text(5);
  a.file_path = st.opt_text(6);
  a.part_path = st.opt_text(7);
  return a;
}

Contact read_contact(const Statement& st) {
  Contact c;
  c.id = st.i64(0);
  c.email = st.text(1);
  c.name = st.opt_text(2);
  c.note = st.opt_text(3);
  c.source = st.text(4);
  c.name_locked = st.boolean(5);
  c.times_seen = st.i64(6);
  c.last_seen_at = st.opt_i64(7);
  return c;
}

Rule read_rule(const Statement& st) {
  Rule r;
  r.id = st.i64(0);
  r.name = st.text(1);
  r.field = st.text(2);
  r.value = st.text(3);
  r.action = st.text(4);
  r.action_arg = st.opt_text(5);
  r.enabled = st.boolean(6);
  r.sort_order = st.i64(7);
  return r;
}

MessageLocation read_message_location(const Statement& st) {
  MessageLocation l;
  // Unlike the other readers, this one begins with the UID, not a row id, and account_id comes
  // from the accounts table.
  l.uid = st.i64(0);
  l.account_id = st.i64(1);
  l.folder_name = st.text(2);
  l.role = st.opt_text(3);
  l.uidvalidity = st.opt_i64(4);
  l.account_email = st.text(5);
  return l;
}

}  // namespace astel
