#include "storage/messages.h"

#include <algorithm>
#include <set>
#include <span>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "storage/accounts.h"
#include "storage/contacts.h"
#include "storage/row_readers.h"
#include "util/snippet.h"
#include "util/text.h"
#include "util/time.h"
#include "util/try.h"
#include "util/utf8.h"

namespace astel {
namespace {

// Longest excerpt of an HTML-only body that goes into the search row.
constexpr std::size_t kFtsHtmlLimit = 20000;
constexpr std::size_t kSnippetChars = 160;

// The first n characters of valid UTF-8 text, as they are.
std::string first_chars(const std::string& text, size_t n) {
  auto it = text.begin();
  for (size_t i = 0; i < n && it != text.end(); ++i) utf8::unchecked::next(it);
  return std::string(text.begin(), it);
}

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

// One header as its statements bind it: every text valid UTF-8, the derived columns made.
struct HeaderRow {
  uint32_t uid = 0;
  std::optional<std::string> message_id, thread_key, subject, from_addr, from_name, references;
  std::string to, cc, flags;
  std::optional<int64_t> date;
  int64_t size = 0;
  int64_t seen_at = 0;  // for the address book: the date, else now
};

HeaderRow header_row(const HeaderRecord& r, int64_t now) {
  HeaderRow h;
  h.uid = r.uid;
  h.message_id = valid(r.message_id);
  h.thread_key = valid(thread_key_of(r));
  h.subject = valid(r.subject);
  h.from_addr = valid(r.from_addr);
  h.from_name = valid(r.from_name);
  h.references = valid(references_text(r.references));
  h.to = to_valid_utf8(r.to);
  h.cc = to_valid_utf8(r.cc);
  h.flags = flags_json(r.flags);
  h.date = r.date;
  h.size = r.size ? static_cast<int64_t>(*r.size) : 0;
  h.seen_at = r.date ? *r.date : now;
  return h;
}

constexpr std::string_view kInsertHeaderRow =
    "INSERT INTO messages (folder_id, uid, message_id, thread_key, subject, from_addr, from_name,"
    " to_addrs, cc_addrs, date_utc, flags, snippet, size_bytes, references_ids, body_downloaded)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, ?13, 0)";

// The statements that store headers, prepared once for a transaction's worth of them.
class HeaderWriter {
 public:
  // `rows` are those the transaction writes into the folder.
  HeaderWriter(Connection& c, const OwnAddresses& own, int64_t folder_id, std::span<const HeaderRow> rows)
      : c_(c),
        own_(own),
        folder_id_(folder_id),
        insert_(c.prepare(std::string(kInsertHeaderRow))),
        upsert_(c.prepare(std::string(kInsertHeaderRow) +
                          " ON CONFLICT(folder_id, uid) DO UPDATE SET"
                          "  message_id = excluded.message_id, thread_key = excluded.thread_key,"
                          "  subject = excluded.subject, from_addr = excluded.from_addr,"
                          "  from_name = excluded.from_name, to_addrs = excluded.to_addrs,"
                          "  cc_addrs = excluded.cc_addrs, date_utc = excluded.date_utc, flags = excluded.flags,"
                          "  size_bytes = excluded.size_bytes, references_ids = excluded.references_ids"
                          " RETURNING id, body_downloaded")),
        body_(c.prepare("SELECT text_plain, html_sanitized FROM message_bodies WHERE message_id = ?1")),
        fts_delete_(c.prepare("DELETE FROM messages_fts WHERE rowid = ?1")),
        fts_insert_(c.prepare(
            "INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
        contacts_(c) {
    if (rows.empty()) return;
    const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.uid < b.uid;
    });
    auto st = c.prepare("SELECT uid FROM messages WHERE folder_id = ?1 AND uid BETWEEN ?2 AND ?3");
    st.bind(1, folder_id).bind(2, lo->uid).bind(3, hi->uid);
    while (st.step()) cached_.insert(st.i64(0));
  }

  // The row now, its search row and its correspondents at `finish`. A new row is a plain INSERT,
  // which spares the upsert's buffered RETURNING rows; a cached one keeps its id, snippet and body.
  // Only the row's own failure is thrown; the others are dropped, unless SQLite ended the
  // transaction with them.
  int64_t write(const HeaderRow& h) {
    if (!cached_.count(h.uid)) {
      bind_row(insert_, h).run();
      const int64_t id = c_.last_insert_rowid();
      cached_.insert(h.uid);
      written_.push_back({id, false, true, &h});
      correspondents(h);
      return id;
    }
    bind_row(upsert_, h).step_row();
    const int64_t id = upsert_.i64(0);
    const bool body_downloaded = upsert_.opt_boolean(1).value_or(false);
    upsert_.run();
    written_.push_back({id, body_downloaded, false, &h});
    correspondents(h);
    return id;
  }

  // The search rows of every header written, then their correspondents, one statement per address.
  // Each statement that can undo itself asks the full-text table to write out the terms it holds
  // pending, so its rows go in after all the message rows: written out once, not once a header.
  void finish() {
    for (const auto& w : written_) dropped([&] { search_row(w); });
    dropped([&] { contacts_.write(); });
  }

 private:
  template <typename F>
  void dropped(F&& step) {
    try {
      step();
    } catch (const DbError&) {
      if (!c_.in_transaction()) throw;
    }
  }

  struct Written {
    int64_t id;
    bool body_downloaded;
    bool made_here;  // a new row has no search row to replace
    const HeaderRow* row;
  };

  Statement& bind_row(Statement& st, const HeaderRow& h) {
    st.reset();
    st.bind(1, folder_id_).bind(2, h.uid).bind(3, h.message_id).bind(4, h.thread_key).bind(5, h.subject);
    st.bind(6, h.from_addr).bind(7, h.from_name).bind(8, h.to).bind(9, h.cc).bind(10, h.date);
    st.bind(11, h.flags).bind(12, h.size).bind(13, h.references);
    return st;
  }

  // A message whose body is cached is not opened from the server again, so its body words must
  // stay in the search row when the header is refreshed.
  void search_row(const Written& w) {
    const int64_t id = w.id;
    const HeaderRow& h = *w.row;
    std::string body_text;
    if (w.body_downloaded) {
      body_.reset();
      body_.bind(1, id);
      if (body_.step()) body_text = fts_body_text(body_.opt_text(0), body_.opt_text(1));
      body_.reset();
    }
    if (!w.made_here) {
      fts_delete_.reset();
      fts_delete_.bind(1, id).run();
    }
    fts_insert_.reset();
    fts_insert_.bind(1, id).bind(2, fold_yo(h.subject.value_or(""))).bind(3, fold_yo(h.from_addr.value_or("")));
    fts_insert_.bind(4, fold_yo(h.from_name.value_or(""))).bind(5, fold_yo(h.to));
    fts_insert_.bind(6, fold_yo(body_text)).run();
  }

  void correspondents(const HeaderRow& h) {
    if (h.from_addr) contacts_.collect(*h.from_addr, h.from_name, h.seen_at, own_);
    std::vector<std::string> pieces;
    append_pieces(h.to, pieces);
    append_pieces(h.cc, pieces);
    for (const auto& p : pieces) contacts_.collect(p, std::nullopt, h.seen_at, own_);
  }

  Connection& c_;
  const OwnAddresses& own_;
  const int64_t folder_id_;
  Statement insert_, upsert_, body_, fts_delete_, fts_insert_;
  ContactCollector contacts_;
  std::unordered_set<int64_t> cached_;  // UIDs of the folder that have a row, within the rows' range
  std::vector<Written> written_;
};

void delete_message(Connection& c, int64_t message_id) {
  c.prepare("DELETE FROM messages_fts WHERE rowid = ?1").bind(1, message_id).run();
  c.prepare("DELETE FROM messages WHERE id = ?1").bind(1, message_id).run();
}

}  // namespace

std::string flags_json(const std::vector<std::string>& flags) {
  // Flag names are nearly always plain ASCII atoms, written here as the JSON writer would write them;
  // the reconciliation makes this form of every flag list a folder holds.
  auto plain = [](const std::string& f) {
    return std::all_of(f.begin(), f.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\'; });
  };
  if (std::all_of(flags.begin(), flags.end(), plain)) {
    std::string out = "[";
    for (const auto& f : flags) {
      if (out.size() > 1) out += ',';
      out += '"';
      out += f;
      out += '"';
    }
    return out + "]";
  }
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& f : flags) arr.push_back(f);
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<Result<int64_t>>> store_headers(Database& db, int64_t folder_id,
                                                  std::span<const HeaderRecord> records,
                                                  std::optional<FolderSyncState> state) {
  OwnAddresses own;
  if (auto accounts = list_accounts(db)) {
    for (const auto& a : *accounts) own.insert(normalize_address(a.email));
  }
  const int64_t now = unix_now();
  std::vector<HeaderRow> rows;
  rows.reserve(records.size());
  for (const auto& r : records) rows.push_back(header_row(r, now));

  return db.transaction([&](Connection& c) {
    HeaderWriter writer(c, own, folder_id, rows);
    std::vector<Result<int64_t>> out;
    out.reserve(rows.size());
    for (const auto& h : rows) {
      // A statement that fails undoes itself and leaves the transaction open, so a refused row costs
      // only its own writes. (A savepoint per header would say the same and journal every page each
      // header touches a second time.)
      try {
        out.emplace_back(writer.write(h));
      } catch (const DbError& e) {
        if (!c.in_transaction()) throw;  // SQLite gave the transaction up: nothing of it stays
        out.emplace_back(fail(AppError::database(e.what())));
      }
    }
    writer.finish();
    if (state) {
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i]) state->last_seen_uid = std::max<int64_t>(state->last_seen_uid, rows[i].uid);
      }
      write_folder_sync_state(c, *state);
    }
    return out;
  });
}

Result<int64_t> store_header(Database& db, int64_t folder_id, const HeaderRecord& record) {
  auto stored = ASTEL_TRY(store_headers(db, folder_id, std::span(&record, 1)));
  return std::move(stored.front());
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

Result<void> update_message_flags(Database& db, int64_t message_id, const std::vector<std::string>& flags) {
  return update_message_flags(db, message_id, flags_json(flags));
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

Result<void> update_flags_by_uids(Database& db, int64_t folder_id, std::span<const UidFlags> updates) {
  return db.transaction([&](Connection& c) {
    // A row whose flags are as the server has them is left as it is, so an unchanged folder costs no write.
    auto st = c.prepare("UPDATE messages SET flags = ?3 WHERE folder_id = ?1 AND uid = ?2 AND flags IS NOT ?3");
    for (size_t i = 0; i < updates.size(); ++i) {
      st.reset();
      st.bind(1, folder_id).bind(2, updates[i].uid).bind(3, updates[i].flags);
      try {
        st.run();
      } catch (const DbError&) {
        if (!c.in_transaction()) throw;  // a failed UPDATE undoes only itself
      }
    }
  });
}

Result<std::optional<int64_t>> message_id_by_uid(Database& db, int64_t folder_id, int64_t uid) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT id FROM messages WHERE folder_id = ?1 AND uid = ?2");
    st.bind(1, folder_id).bind(2, uid);
    return read_optional(st, [](const Statement& s) { return s.i64(0); });
  });
}

Result<std::vector<std::pair<int64_t, int64_t>>> cached_uids(Database& db, int64_t folder_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT id, uid FROM messages WHERE folder_id = ?1");
    st.bind(1, folder_id);
    return read_all(st, [](const Statement& s) { return std::pair<int64_t, int64_t>(s.i64(0), s.i64(1)); });
  });
}

Result<std::vector<CachedFlags>> cached_flags(Database& db, int64_t folder_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT id, uid, flags FROM messages WHERE folder_id = ?1 ORDER BY uid");
    st.bind(1, folder_id);
    return read_all(st, [](const Statement& s) { return CachedFlags{s.i64(0), s.i64(1), s.opt_text(2).value_or("")}; });
  });
}

Result<std::optional<MessageBody>> get_message_body(Database& db, int64_t message_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kMessageBodyColumns) + " FROM message_bodies WHERE message_id = ?1");
    st.bind(1, message_id);
    return read_optional(st, read_message_body);
  });
}

Result<std::optional<std::string>> stored_html_with_images(Database& db, int64_t message_id) {
  return db.with([&](Connection& c) -> std::optional<std::string> {
    auto st = c.prepare("SELECT html_with_images FROM message_bodies WHERE message_id = ?1");
    st.bind(1, message_id);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.text(0);
  });
}

Result<void> store_html_with_images(Database& db, int64_t message_id, std::string_view html) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE message_bodies SET html_with_images = ?2 WHERE message_id = ?1")
        .bind(1, message_id)
        .bind(2, html)
        .run();
  });
}

Result<std::optional<Attachment>> get_attachment(Database& db, int64_t attachment_id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kAttachmentColumns) + " FROM attachments WHERE id = ?1");
    st.bind(1, attachment_id);
    return read_optional(st, read_attachment);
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
        .bind(2, fold_yo(subject))
        .bind(3, fold_yo(from_addr))
        .bind(4, fold_yo(from_name))
        .bind(5, fold_yo(to_addrs))
        .bind(6, fold_yo(body_text))
        .run();
  });
}

std::string fts_body_text(const std::optional<std::string>& text_plain,
                          const std::optional<std::string>& html_sanitized) {
  if (text_plain) return *text_plain;
  if (html_sanitized) return make_snippet(*html_sanitized, kFtsHtmlLimit);
  return std::string();
}

std::optional<std::string> body_snippet(const std::optional<std::string>& text_plain,
                                        const std::optional<std::string>& html_sanitized) {
  if (text_plain) return first_chars(*text_plain, kSnippetChars);
  if (html_sanitized) return make_snippet(*html_sanitized, kSnippetChars);
  return std::nullopt;
}

Result<std::size_t> rewrite_listed_bodies(
    Database& db, std::size_t batch, const std::function<std::optional<std::string>(const ListedBody&)>& retext) {
  return db.transaction([&](Connection& c) {
    auto listed = c.prepare(
        "SELECT r.message_id, b.text_plain, b.html_sanitized FROM body_text_rebuild r"
        " LEFT JOIN message_bodies b ON b.message_id = r.message_id ORDER BY r.message_id LIMIT ?1");
    listed.bind(1, static_cast<int64_t>(batch));
    std::vector<ListedBody> bodies;
    while (listed.step()) bodies.push_back({listed.i64(0), listed.opt_text(1), listed.opt_text(2)});
    auto set_text = c.prepare("UPDATE message_bodies SET text_plain = ?2 WHERE message_id = ?1");
    auto set_snippet = c.prepare("UPDATE messages SET snippet = COALESCE(?2, snippet) WHERE id = ?1");
    // The search row's header columns stay as they are, folded when they were written.
    auto set_search = c.prepare("UPDATE messages_fts SET body_text = ?2 WHERE rowid = ?1");
    auto unlist = c.prepare("DELETE FROM body_text_rebuild WHERE message_id = ?1");
    for (auto& body : bodies) {
      if (auto text = retext(body)) {
        body.text_plain = to_valid_utf8(*text);
        set_text.reset();
        set_text.bind(1, body.message_id).bind(2, body.text_plain).run();
      }
      set_snippet.reset();
      set_snippet.bind(1, body.message_id).bind(2, body_snippet(body.text_plain, body.html_sanitized)).run();
      set_search.reset();
      set_search.bind(1, body.message_id).bind(2, fold_yo(fts_body_text(body.text_plain, body.html_sanitized))).run();
      unlist.reset();
      unlist.bind(1, body.message_id).run();
    }
    return bodies.size();
  });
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
                          const std::optional<std::string>& content_id, std::string_view part_path) {
  tx.prepare(
        "INSERT INTO attachments (message_id, filename, mime_type, size_bytes, content_id, file_path, part_path)"
        " VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6)")
      .bind(1, message_id)
      .bind(2, valid(filename))
      .bind(3, valid(mime_type))
      .bind(4, size_bytes)
      .bind(5, valid(content_id))
      .bind(6, part_path)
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

void fill_missing_sender(Connection& tx, int64_t message_id, const std::optional<std::string>& from_name,
                         const std::optional<std::string>& from_addr) {
  if (!from_name && !from_addr) return;
  tx.prepare(
        "UPDATE messages SET from_name = ?2, from_addr = ?3"
        " WHERE id = ?1 AND COALESCE(from_name, '') = '' AND COALESCE(from_addr, '') = ''")
      .bind(1, message_id)
      .bind(2, valid(from_name))
      .bind(3, valid(from_addr))
      .run();
}

}  // namespace astel
