// Figures for the main road: synchronising a large Dovecot folder beside the bare header fetch,
// list pages of a 100,000-message cache, and opening a cached message.
//
//   bench_sync_lists            (needs dovecot; runs in a temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/accounts.h"
#include "commands/messages.h"
#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/session_opener.h"
#include "core/sync.h"
#include "peers/dovecot_peer.h"
#include "storage/database.h"
#include "support/memory_secret_store.h"

using namespace astel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// pad differs per batch: the peer's bulk injection names maildir files by position and size.
std::vector<std::string> mails(int from, int to, size_t pad = 0) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    std::string n = std::to_string(i);
    out.push_back("From: Sender " + n + " <s" + n + "@example.test>\r\nTo: me@example.test, other@example.test\r\n"
                  "Subject: Message number " + n + "\r\nMessage-ID: <m" + n + "@example.test>\r\n"
                  "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nX-Pad: " + std::string(pad, 'p') +
                  "\r\n\r\nbody " + n + "\r\n");
  }
  return out;
}

void bench_sync(bool relaxed_sync) {
  test::DovecotPeer dv;
  const std::string user = "bench@example.test";
  dv.add_user(user, "pw");
  dv.inject_bulk(user, "INBOX", mails(1, 10000));
  test::TempDir dir{"astel-bench-sync"};
  auto db = std::move(init_database(dir.path).value());
  if (relaxed_sync) db->lock().exec("PRAGMA synchronous = NORMAL");
  test::MemorySecretStore secrets;
  auto acc = accounts_add_password(*db, secrets, {user, std::nullopt, "other", dv.host(), dv.port(), dv.host(), 465, "pw"});
  PoolRegistry pools(account_session_opener({db.get(), &secrets, nullptr, dv.tls_settings()}));
  SyncServices services{*db, pools, nullptr};
  auto bare = std::move(imap::connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "pw").value());

  auto bare_first = [&] {
    auto t0 = Clock::now();
    auto info = imap::select_folder_info(*bare, "INBOX").value();
    auto r = imap::fetch_newest_headers_step(*bare, info.exists - 499, info.exists);
    if (!r || r->size() != 500) std::printf("bare fetch failed\n");
    return ms_since(t0);
  };
  double bare_ms = bare_first();
  auto t0 = Clock::now();
  if (!sync_account(services, acc->id)) std::printf("sync failed\n");
  double sync_ms = ms_since(t0);
  std::printf("%s\n", relaxed_sync ? "-- database with PRAGMA synchronous = NORMAL" : "-- database as opened");
  std::printf("first pass, 10,000-message folder: sync_now %.1f ms, bare SELECT+FETCH of 500 headers %.1f ms (%.2fx)\n",
              sync_ms, bare_ms, sync_ms / bare_ms);

  double sync_total = 0, bare_total = 0;
  for (int pass = 0; pass < 10; ++pass) {
    dv.inject_bulk(user, "INBOX", mails(10001 + pass * 500, 10000 + (pass + 1) * 500, 64 + pass));
    const int64_t last_seen = db->with([](Connection& c) {
                                  auto st = c.prepare("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'");
                                  st.step_row();
                                  return st.i64(0);
                                })
                                  .value();
    auto b0 = Clock::now();
    (void)imap::select_folder_info(*bare, "INBOX");
    auto r = imap::fetch_new_headers_step(*bare, static_cast<uint32_t>(last_seen));
    bare_total += ms_since(b0);
    if (!r || r->size() != 500)
      std::printf("bare later fetch: %s\n", r ? std::to_string(r->size()).c_str() : imap::imap_error_display(r.error()).c_str());

    auto s0 = Clock::now();
    if (!sync_account(services, acc->id)) std::printf("sync failed\n");
    sync_total += ms_since(s0);
  }
  std::printf("10 later passes of 500 new: sync_now %.1f ms each, bare SELECT+UID FETCH %.1f ms each (%.2fx)\n",
              sync_total / 10, bare_total / 10, sync_total / bare_total);
}

void bench_lists_and_open() {
  test::TempDir dir{"astel-bench-lists"};
  auto db = std::move(init_database(dir.path).value());
  int64_t big = 0;
  {
    auto l = db->lock();
    l.exec("BEGIN");
    l.exec("INSERT INTO accounts (id, email, provider, auth_type, keyring_ref, created_at) VALUES"
           " (1, 'a@x', 'o', 'password', 'r', 0), (2, 'b@x', 'o', 'password', 'r', 0)");
    l.exec("INSERT INTO folders (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 2, 'INBOX', 'inbox'),"
           " (3, 1, 'Archive', 'archive')");
    for (int i = 1; i <= 100000; ++i) {
      auto st = l.prepare(
          "INSERT INTO messages (folder_id, uid, message_id, subject, from_addr, from_name, to_addrs, cc_addrs,"
          " date_utc, flags, snippet, size_bytes, references_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8, ?9, ?10,"
          " 2048, NULL)");
      int folder = i % 20 == 0 ? 2 : 1;
      std::string n = std::to_string(i);
      st.bind(1, folder).bind(2, i).bind(3, "m" + n + "@x").bind(4, "Subject of message " + n);
      st.bind(5, "s" + n + "@example.test").bind(6, "Sender " + n).bind(7, "me@x");
      st.bind(8, int64_t{1'600'000'000} + (int64_t{i} * 7919) % 100000 * 60);
      st.bind(9, i % 3 ? "[\"seen\"]" : "[]").bind(10, "A short excerpt of the body text of message " + n);
      st.run();
    }
    l.exec("INSERT INTO message_bodies (message_id, text_plain, html_sanitized) VALUES (5, '" +
           std::string(20000, 't') + "', '<p>" + std::string(60000, 'h') + "</p>')");
    l.exec("UPDATE messages SET body_downloaded = 1 WHERE id = 5");
    l.exec("COMMIT");
    l.exec("ANALYZE");
    big = 1;
  }
  for (uint32_t offset : {0u, 10000u, 90000u}) {
    double t = median_ms(21, [&] { (void)messages_list(*db, big, offset, 50); });
    std::printf("messages_list folder of 95,000, offset %u, 50 rows: %.2f ms\n", offset, t);
  }
  for (uint32_t offset : {0u, 10000u, 90000u}) {
    double t = median_ms(21, [&] { (void)messages_unified(*db, offset, 50); });
    std::printf("messages_unified over 100,000, offset %u, 50 rows: %.2f ms\n", offset, t);
  }
  for (uint32_t offset : {0u, 10000u}) {
    double t = median_ms(21, [&] { (void)messages_unread(*db, offset, 50); });
    std::printf("messages_unread over 100,000 (a third unread), offset %u, 50 rows: %.2f ms\n", offset, t);
  }
  std::printf("messages_snoozed offset 0: %.2f ms\n",
              median_ms(21, [&] { (void)messages_snoozed(*db, 0, 50); }));
  // What an index on the date alone would give the views across accounts (the schema has none).
  db->lock().exec("CREATE INDEX bench_messages_date ON messages(date_utc DESC); ANALYZE");
  for (uint32_t offset : {0u, 10000u, 90000u}) {
    double t = median_ms(21, [&] { (void)messages_unified(*db, offset, 50); });
    std::printf("  with an index on date_utc: messages_unified offset %u: %.2f ms\n", offset, t);
  }
  std::printf("  with an index on date_utc: messages_unread offset 0: %.2f ms\n",
              median_ms(21, [&] { (void)messages_unread(*db, 0, 50); }));
  db->lock().exec("DROP INDEX bench_messages_date");
  PoolRegistry pools(account_session_opener({db.get(), nullptr, nullptr, {}}));
  double t = median_ms(101, [&] {
    if (!messages_get_body(*db, pools, 5)) std::printf("open failed\n");
  });
  std::printf("messages_get_body from the cache (20 kB text, 60 kB HTML): %.3f ms\n", t);
}

}  // namespace

// Optional argument: "lists" or "sync" runs only that half.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "sync") bench_lists_and_open();
  if (only == "lists") return 0;
  bench_sync(false);
  bench_sync(true);
  return 0;
}
