#include "storage/messages.h"

#include <set>

#include <nlohmann/json.hpp>

#include "storage/accounts.h"
#include "storage/contacts.h"
#include "storage/row_readers.h"
#include "util/snippet.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

namespace astel {
namespace {

// Longest excerpt of an HTML-only body that goes into the search row.
constexpr std::size_t kFtsHtmlLimit = 20000;

std::optional<std::string> valid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return to_valid_utf8(*text);
}

std::optional<std::string> thread_key_of(const HeaderRecord& r) {
  if (!r.references.empty()) return r.references.front();
  if (r.in_reply_to) return r.in_reply_to;
  return r.message_id;
}

std::optional<std::string> references_text(const std::vector<std::string>& refs) {
  if (refs.empty()) return std::nullopt;
  std::string out;
  for (const auto& id : refs) {
    if (!out.empty()) out += ' ';
    out += id;
  }
  return out;
}

struct Upserted {
  int64_t id = 0;
  bool body_downloaded = false;
};

// Each piece of an address list split at ",", trimmed; empty pieces dropped.
void append_pieces(std::string_view list, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = trim_whitespace(list.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
}

void collect_correspondents(Database& db, const HeaderRecord& r, const std::optional<std::string>& from_addr,
                            const std::optional<std::string>& from_name, const std::string& to,
                            const std::string& cc) {
  std::set<std::string, std::less<>> own;
  if (auto accounts = list_accounts(db)) {
    for (const auto& a : *accounts) own.insert(normalize_address(a.email));
  }
  const int64_t seen_at = r.date ? *r.date : unix_now();
  auto collect = [&](std::string_view address, const std::optional<std::string>& name) {
    (void)db.with([&](Connection& c) { collect_contact(c, address, name, seen_at, own); });
  };
  if (from_addr && own.count(normalize_address(*from_addr)) == 0) collect(*from_addr, from_name);
  std::vector<std::string> pieces;
  append_pieces(to, pieces);
  append_pieces(cc, pieces);
  for (const auto& p : pieces) {
    if (own.count(to_lower(p)) > 0) continue;
    collect(p, std::nullopt);
  }
}


void delete_message(Connection& c, int64_t message_id) {
  c.prepare("DELETE FROM messages_fts WHERE rowid = ?1").bind(1, message_id).run();
  c.prepare("DELETE FROM messages WHERE id = ?1").bind(1, message_id).run();
}

}  // namespace

std::string flags_json(const std::vector<std::string>& flags) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& f : flags) arr.push_back(f);
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<int64_t> store_header(Database& db, int64_t folder_id, const HeaderRecord& record) {
  const auto message_id = valid(record.message_id);
  const auto subject = valid(record.subject);
  const auto from_addr = valid(record.from_addr);
  const auto from_name = valid(record.from_name);
  const std::string to = to_valid_utf8(record.to);
  const std::string cc = to_valid_utf8(record.cc);
  const auto thread_key = valid(thread_key_of(record));
  const auto references = valid(references_text(record.references));
  const std::string flags = flags_json(record.flags);
  const int64_t size = record.size ? static_cast<int64_t>(*record.size) : 0;

  Result<Upserted> up = db.with([&](Connection& c) {
    auto st = c.prepare(
        "INSERT INTO messages (folder_id, uid, message_id, thread_key, subject, from_addr, from_name,"
        " to_addrs, cc_addrs, date_utc, flags, snippet, size_bytes, references_ids, body_downloaded)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, ?13, 0)"
        " ON CONFLICT(folder_id, uid) DO UPDATE SET"
        "  message_id = excluded.message_id, thread_key = excluded.thread_key,"
        "  subject = excluded.subject, from_addr = excluded.from_addr, from_name = excluded.from_name,"
        "  to_addrs = excluded.to_addrs, cc_addrs = excluded.cc_addrs, date_utc = excluded.date_utc,"
        "  flags = excluded.flags, size_bytes = excluded.size_bytes,"
        "  references_ids = excluded.references_ids"
        " RETURNING id, body_downloaded");
    st.bind(1, folder_id).bind(2, record.uid).bind(3, message_id).bind(4, thread_key).bind(5, subject);
    st.bind(6, from_addr).bind(7, from_name).bind(8, to).bind(9, cc).bind(10, record.date);
    st.bind(11, flags).bind(12, size).bind(13, references);
    st.step_row();
    Upserted u{st.i64(0), st.opt_boolean(1).value_or(false)};
    st.run();
    return u;
  });
  if (!up) return fail(up.error());
  const int64_t id = up->id;

  // A message whose body is cached is not opened from the server again, so its body words must
  // stay in the search row when the header is refreshed.
  std::optional<std::string> body_text = std::string();
  if (up->body_downloaded) {
    auto body = get_message_body(db, id);
    if (!body) {
      body_text.reset();  // keep the old row rather than lose the body's words
    } else if (*body) {
      body_text = fts_body_text((*body)->text_plain, (*body)->html_sanitized);
    }
  }
  if (body_text) {
    (void)replace_fts_row(db, id, subject.value_or(""), from_addr.value_or(""), from_name.value_or(""), to,
                          *body_text);
  }

  collect_correspondents(db, record, from_addr, from_name, to, cc);
  return id;
}

Result<std::optional<MessageSummary>> get_message(Database& db, int64_t message_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kMessageSummaryColumns) +
                        " FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1");
    st.bind(1, message_id);
    return read_optional(st, read_message_summary);
  });
}

Result<std::optional<MessageLocation>> get_message_location(Database& db, int64_t message_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(
        "SELECT m.uid, a.id, f.name, f.role, f.uidvalidity, a.email FROM messages m"
        " JOIN folders f ON f.id = m.folder_id JOIN accounts a ON a.id = f.account_id WHERE m.id = ?1");
    st.bind(1, message_id);
    return read_optional(st, read_message_location);
  });
}

Result<void> update_message_flags(Database& db, int64_t message_id, std::string_view flags_json) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE messages SET flags = ?2 WHERE id = ?1").bind(1, message_id).bind(2, flags_json).run();
  });
}

Result<void> set_snoozed_until(Database& db, int64_t message_id, std::optional<int64_t> until) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE messages SET snoozed_until = ?2 WHERE id = ?1").bind(1, message_id).bind(2, until).run();
  });
}

Result<void> delete_message(Database& db, int64_t message_id) {
  return db.with([&](Connection& c) { delete_message(c, message_id); });
}

Result<void> delete_messages(Database& db, const std::vector<int64_t>& message_ids) {
  return db.transaction([&](Connection& c) {
    for (int64_t id : message_ids) delete_message(c, id);
  });
}

Result<void> delete_folder_messages(Database& db, int64_t folder_id) {
  return db.with([&](Connection& c) {
    c.prepare("DELETE FROM messages_fts WHERE rowid IN (SELECT id FROM messages WHERE folder_id = ?1)")
        .bind(1, folder_id)
        .run();
    c.prepare("DELETE FROM messages WHERE folder_id = ?1").bind(1, folder_id).run();
  });
}

Result<void> update_flags_by_uid(Database& db, int64_t folder_id, int64_t uid, const std::vector<std::string>& flags) {
  const std::string text = flags_json(flags);
  return db.with([&](Connection& c) {
    c.prepare("UPDATE messages SET flags = ?3 WHERE folder_id = ?1 AND uid = ?2")
        .bind(1, folder_id)
        .bind(2, uid)
        .bind(3, text)
        .run();
  });
}

Result<std::vector<std::pair<int64_t, int64_t>>> cached_uids(Database& db, int64_t folder_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT id, uid FROM messages WHERE folder_id = ?1");
    st.bind(1, folder_id);
    return read_all(st, [](const Statement& s) { return std::pair<int64_t, int64_t>(s.i64(0), s.i64(1)); });
  });
}

Result<std::optional<MessageBody>> get_message_body(Database& db, int64_t message_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kMessageBodyColumns) + " FROM message_bodies WHERE message_id = ?1");
    st.bind(1, message_id);
    return read_optional(st, read_message_body);
  });
}

Result<std::vector<Attachment>> attachments_by_message(Database& db, int64_t message_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kAttachmentColumns) +
                        " FROM attachments WHERE message_id = ?1 ORDER BY id");
    st.bind(1, message_id);
    return read_all(st, read_attachment);
  });
}

Result<void> set_attachment_path(Database& db, int64_t attachment_id, std::string_view path) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE attachments SET file_path = ?2 WHERE id = ?1").bind(1, attachment_id).bind(2, path).run();
  });
}

Result<void> replace_fts_row(Database& db, int64_t message_id, std::string_view subject,
                             std::string_view from_addr, std::string_view from_name,
                             std::string_view to_addrs, std::string_view body_text) {
  return db.with([&](Connection& c) {
    c.prepare("DELETE FROM messages_fts WHERE rowid = ?1").bind(1, message_id).run();
    c.prepare(
         "INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text)"
         " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, message_id)
        .bind(2, subject)
        .bind(3, from_addr)
        .bind(4, from_name)
        .bind(5, to_addrs)
        .bind(6, body_text)
        .run();
  });
}

std::string fts_body_text(const std::optional<std::string>& text_plain,
                          const std::optional<std::string>& html_sanitized) {
  if (text_plain) return *text_plain;
  if (html_sanitized) return make_snippet(*html_sanitized, kFtsHtmlLimit);
  return std::string();
}

void upsert_message_body(Connection& tx, int64_t message_id, const std::optional<std::string>& text_plain,
                         const std::optional<std::string>& html_sanitized) {
  tx.prepare(
        "INSERT INTO message_bodies (message_id, text_plain, html_sanitized) VALUES (?1, ?2, ?3)"
        " ON CONFLICT(message_id) DO UPDATE SET"
        "  text_plain = excluded.text_plain, html_sanitized = excluded.html_sanitized")
      .bind(1, message_id)
      .bind(2, valid(text_plain))
      .bind(3, valid(html_sanitized))
      .run();
}

int64_t insert_attachment(Connection& tx, int64_t message_id, const std::optional<std::string>& filename,
                          const std::optional<std::string>& mime_type, int64_t size_bytes,
                          const std::optional<std::string>& content_id) {
  tx.prepare(
        "INSERT INTO attachments (message_id, filename, mime_type, size_bytes, content_id, file_path)"
        " VALUES (?1, ?2, ?3, ?4, ?5, NULL)")
      .bind(1, message_id)
      .bind(2, valid(filename))
      .bind(3, valid(mime_type))
      .bind(4, size_bytes)
      .bind(5, valid(content_id))
      .run();
  return tx.last_insert_rowid();
}

void delete_message_attachments(Connection& tx, int64_t message_id) {
  tx.prepare("DELETE FROM attachments WHERE message_id = ?1").bind(1, message_id).run();
}

void mark_body_downloaded(Connection& tx, int64_t message_id, bool has_attachments,
                          const std::optional<std::string>& snippet) {
  tx.prepare(
        "UPDATE messages SET body_downloaded = 1, has_attachments = ?2, snippet = COALESCE(?3, snippet)"
        " WHERE id = ?1")
      .bind(1, message_id)
      .bind(2, has_attachments)
      .bind(3, valid(snippet))
      .run();
}

}  // namespace astel
