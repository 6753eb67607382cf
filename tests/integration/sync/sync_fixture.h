// One Dovecot for the binary, a fresh database and account per test, and the services a run needs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/accounts.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "core/sync/sync.h"
#include "peers/dovecot_peer.h"
#include "storage/database.h"
#include "support/memory_secret_store.h"
#include "support/fake_shell.h"

namespace astel::test {

// Built on first call and shared by every test in the binary, so each test must add a user name no
// other test uses.
inline DovecotPeer& dovecot() {
  static DovecotPeer* peer = new DovecotPeer();  // stops with the process
  return *peer;
}

inline std::string mail(int n, const std::string& tag = "m", const std::string& extra = {}) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@example.test>\r\n"
         "To: me@example.test\r\nSubject: " + tag + " " + std::to_string(n) + "\r\n"
         "Message-ID: <" + tag + std::to_string(n) + "@example.test>\r\n"
         "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n" + extra + "\r\nbody " + std::to_string(n) + "\r\n";
}

// The range is inclusive: mails(1, 3) yields messages 1, 2 and 3, and from greater than to yields
// none.
inline std::vector<std::string> mails(int from, int to, const std::string& tag = "m", const std::string& extra = {}) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(mail(i, tag, extra));
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    user = "u" + std::to_string(getpid()) + "-" + std::to_string(++n) + "@example.test";
    dovecot().add_user(user, "pw");
    auto opened = init_database(dir.path);
    // A fatal failure here leaves db null and stops this SetUp.
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    account_id = add_account(dovecot().host(), dovecot().port());
    pools = std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, dovecot().tls_settings()}));
  }

  // Reads the current user, so a test can change user and call this again to add a second account.
  // On failure it records a non-fatal failure and returns 0.
  int64_t add_account(const std::string& host, uint16_t port) {
    AddPasswordAccountParams p{user, std::nullopt, "other", host, port, host, 465, "pw"};
    auto acc = accounts_add_password(*db, secrets, p);
    EXPECT_TRUE(acc) << app_error_display(acc.error());
    return acc ? acc->id : 0;
  }

  PayloadResult<void> sync() { return sync_account(SyncServices{*db, *pools, &shell}, account_id); }
  void sync_ok() {
    auto r = sync();
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
  }

  // Reads the first column of the first row. SQL NULL comes back as -1, so a never-set
  // last_sync_at reads -1.
  int64_t scalar(const std::string& sql) {
    return db->with([&](Connection& c) {
                auto st = c.prepare(sql);
                st.step_row();
                return st.is_null(0) ? int64_t{-1} : st.i64(0);
              })
        .value();
  }
  // Matches the stored name exactly, so a non-ASCII folder is found only by its modified UTF-7
  // form.
  int64_t folder_id(const std::string& name) {
    return db->with([&](Connection& c) {
                auto st = c.prepare("SELECT id FROM folders WHERE account_id = ?1 AND name = ?2");
                st.bind(1, account_id).bind(2, name);
                st.step_row();
                return st.i64(0);
              })
        .value();
  }
  // Returns UIDs in ascending order, so the result compares directly with server_uids.
  std::vector<int64_t> cached(const std::string& folder) {
    std::vector<int64_t> out;
    auto id = folder_id(folder);
    (void)db->with([&](Connection& c) {
      auto st = c.prepare("SELECT uid FROM messages WHERE folder_id = ?1 ORDER BY uid");
      st.bind(1, id);
      while (st.step()) out.push_back(st.i64(0));
    });
    return out;
  }
  std::string flags_of(const std::string& folder, int64_t uid) {
    auto id = folder_id(folder);
    return db->with([&](Connection& c) {
                auto st = c.prepare("SELECT flags FROM messages WHERE folder_id = ?1 AND uid = ?2");
                st.bind(1, id).bind(2, uid);
                st.step_row();
                return st.text(0);
              })
        .value();
  }
  // Widens the server's uint32 UIDs to int64 so they compare with cached().
  std::vector<int64_t> server_uids(const std::string& folder) {
    std::vector<int64_t> out;
    for (uint32_t u : dovecot().uids(user, folder)) out.push_back(u);
    return out;
  }

  TempDir dir{"astel-sync"};
  std::string user;
  std::unique_ptr<Database> db;
  MemorySecretStore secrets;
  // Declared after db and secrets, so it is destroyed first while its opener still holds their
  // addresses.
  std::unique_ptr<PoolRegistry> pools;
  testing::FakeShell shell;
  int64_t account_id = 0;
};

}  // namespace astel::test
