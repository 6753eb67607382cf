/*
 * Keeps the table of trusted sender addresses: add, remove and a membership test, each one
 * statement. All three pass the address through normalize_address first, so the stored form and
 * the looked-up form agree.
 */
#include "storage/trusted_senders.h"

#include "util/text.h"
#include "util/time.h"

namespace astel {

Result<void> add_trusted_sender(Database& db, std::string_view address) {
  std::string email = normalize_address(address);
  int64_t now = unix_now();
  return db.with([&](Connection& c) {
    c.prepare("INSERT INTO trusted_senders (email, created_at) VALUES (?1, ?2) ON CONFLICT(email) DO NOTHING")
        .bind(1, email)
        .bind(2, now)
        .run();
  });
}

Result<void> remove_trusted_sender(Database& db, std::string_view address) {
  std::string email = normalize_address(address);
  return db.with([&](Connection& c) {
    c.prepare("DELETE FROM trusted_senders WHERE email = ?1").bind(1, email).run();
  });
}

Result<bool> is_trusted_sender(Database& db, std::string_view address) {
  std::string email = normalize_address(address);
  return db.with([&](Connection& c) {
    auto st = c.prepare("SELECT 1 FROM trusted_senders WHERE email = ?1");
    st.bind(1, email);
    // step() reports whether a row came back, so any match gives true and no match gives false.
    return st.step();
  });
}

}  // namespace astel
