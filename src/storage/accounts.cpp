#include "storage/accounts.h"

#include <string>

#include "storage/row_readers.h"
#include "util/time.h"

namespace astel {

Result<std::vector<Account>> list_accounts(Database& db) {
  return db.with([](Connection& c) {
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
    st.bind(9, "unused").bind(10, a.created_at).bind(11, a.last_sync_at).bind(12, a.smtp_saves_sent);
    st.run();
    return c.last_insert_rowid();
  });
}

Result<void> set_keyring_ref(Database& db, int64_t id, std::string_view credential_name) {
  return db.with([&](Connection& c) {
    c.prepare("UPDATE accounts SET keyring_ref = ?1 WHERE id = ?2").bind(1, credential_name).bind(2, id).run();
  });
}

Result<void> set_last_sync_at(Database& db, int64_t id) {
  int64_t now = unix_now();
  return db.with([&](Connection& c) {
    c.prepare("UPDATE accounts SET last_sync_at = ?1 WHERE id = ?2").bind(1, now).bind(2, id).run();
  });
}

}  // namespace astel
