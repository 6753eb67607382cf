/*
 * Reads and writes rows of the accounts table. Every function except set_last_sync_at runs its
 * statements inside db.with on the connection it supplies; set_last_sync_at works on a connection
 * the caller already holds. delete_account alone uses db.transaction, so its two deletes succeed
 * or fail together.
 */
#include "storage/accounts.h"

#include <string>

#include "storage/row_readers.h"

namespace astel {

Result<std::vector<Account>> list_accounts(Database& db) {
  return db.with([](Connection& c) {
    // kAccountColumns and read_account are shared definitions, so the column list and the reader
    // stay in the same order.
    auto st = c.prepare("SELECT " + std::string(kAccountColumns) + " FROM accounts ORDER BY id");
    return read_all(st, read_account);
  });
}

Result<std::optional<Account>> get_account(Database& db, int64_t id) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE id = ?1");
    st.bind(1, id);
    return read_optional(st, read_account);
  });
}

Result<std::optional<Account>> account_by_email(Database& db, std::string_view email) {
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE email = ?1");
    // The e-mail is compared as given; no normalizing happens in this function.
    st.bind(1, email);
    return read_optional(st, read_account);
  });
}

Result<int64_t> insert_account(Database& db, const Account& a) {
  return db.with([&](Connection& c) {
    auto st = c.prepare(
        "INSERT INTO accounts (email, display_name, provider, imap_host, imap_port, smtp_host, smtp_port,"
        " auth_type, keyring_ref, created_at, last_sync_at, smtp_saves_sent)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    st.bind(1, a.email).bind(2, a.display_name).bind(3, a.provider).bind(4, a.imap_host);
    st.bind(5, a.imap_port).bind(6, a.smtp_host).bind(7, a.smtp_port).bind(8, a.auth_type);
    // keyring_ref is stored as the text "unused" here, and set_keyring_ref stores the real
    // credential name afterwards.
    st.bind(9, "unused").bind(10, a.created_at).bind(11, a.last_sync_at).bind(12, a.smtp_saves_sent);
    st.run();
    // The rowid is read on the same connection right after the insert, before anything else can
    // insert.
    return c.last_insert_rowid();
  });
}

Result<void> set_keyring_ref(Database& db, int64_t id, std::string_view credential_name) {
  return db.with([&](Connection& c) {
    // No matching row is not an error; the update changes nothing.
    c.prepare("UPDATE accounts SET keyring_ref = ?1 WHERE id = ?2").bind(1, credential_name).bind(2, id).run();
  });
}

void set_last_sync_at(Connection& c, int64_t id, int64_t now) {
  // It has no lock or transaction of its own, so it joins whatever the caller has open.
  c.prepare("UPDATE accounts SET last_sync_at = ?1 WHERE id = ?2").bind(1, now).bind(2, id).run();
}

Result<void> update_account_settings(Database& db, int64_t id, const AccountSettings& s) {
  return db.with([&](Connection& c) {
    c.prepare(
         "UPDATE accounts SET display_name = ?2, imap_host = ?3, imap_port = ?4, smtp_host = ?5, smtp_port = ?6"
         " WHERE id = ?1")
        .bind(1, id)
        .bind(2, s.display_name)
        .bind(3, s.imap_host)
        .bind(4, s.imap_port)
        .bind(5, s.smtp_host)
        .bind(6, s.smtp_port)
        .run();
  });
}

Result<void> set_smtp_saves_sent(Database& db, int64_t id, bool saves_sent) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE accounts SET smtp_saves_sent = ?1 WHERE id = ?2").bind(1, saves_sent).bind(2, id).run();
  });
}

Result<void> delete_account(Database& db, int64_t id) {
  // The transaction makes both deletes take effect together or not at all.
  return db.transaction([&](Connection& c) {
    // The search table has no cascade: its rows go first, while the messages that find them exist.
    c.prepare(
         "DELETE FROM messages_fts WHERE rowid IN"
         " (SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id WHERE f.account_id = ?1)")
        .bind(1, id)
        .run();
    // The folders, messages and other rows go through the schema's cascades, which run only while
    // foreign keys are enabled on the connection.
    c.prepare("DELETE FROM accounts WHERE id = ?1").bind(1, id).run();
  });
}

}  // namespace astel
