// One account on a scripted IMAP server, for the faults only a scripted server produces: the
// server (TLS with a test CA's certificate), a fresh database holding the account, its password in
// a credential store in memory, and the session pools that reach it.
//
//   ScriptedAccount s([](ScriptedConn& c) { c.send("* OK ready\r\n"); ... });
//   sync_account(SyncServices{*s.db, *s.pools, &shell}, s.account_id);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/accounts.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "peers/scripted_server.h"
#include "peers/test_ca.h"
#include "storage/database.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace astel::test {

struct ScriptedAccount {
  // Throws when the database or the account cannot be made, which fails the test.
  explicit ScriptedAccount(ScriptedServer::Script script) : server(ca.issue(), std::move(script)) {
    db = std::move(init_database(dir.path).value());
    account_id = accounts_add_password(*db, secrets,
                                       {"s@example.test", std::nullopt, "other", "127.0.0.1", server.port(),
                                        "127.0.0.1", 465, "pw"})
                     .value()
                     .id;
    pools = std::make_unique<PoolRegistry>(
        account_session_opener({db.get(), &secrets, nullptr, net::tls_settings_from_pem(ca.ca_pem())}));
  }

  // The id of the account's INBOX, which adding the account made.
  int64_t inbox_id() const {
    return db->with([](Connection& c) {
                auto st = c.prepare("SELECT id FROM folders WHERE name = 'INBOX'");
                st.step_row();
                return st.i64(0);
              })
        .value();
  }

  TestCa ca;
  ScriptedServer server;
  TempDir dir{"astel-scripted"};
  std::unique_ptr<Database> db;
  MemorySecretStore secrets;
  int64_t account_id = 0;
  std::unique_ptr<PoolRegistry> pools;  // reset it to close the pooled sessions before the end
};

}  // namespace astel::test
