// Figures for the main road: synchronising beside a bare client that makes the same walk of Dovecot
// (both logged in beforehand),
// list pages of a 100,000-message cache, and opening a cached message.
//
//   bench_sync_lists            (needs dovecot; runs in a temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "commands/accounts.h"
#include "commands/messages.h"
#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "core/sync/sync.h"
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

// The walk sync_now makes, as a bare client makes it, storing nothing: LIST, then per folder SELECT,
// the header FETCH (the newest 500 on a first pass, the UIDs above the last seen, at most 500, on a
// later one), UID SEARCH ALL and the FLAGS FETCH over the UIDs it holds.
struct BareClient {
  imap::ImapSessionPtr s;
  std::map<std::string, std::set<uint32_t>> known;

  size_t walk() {
    size_t fetched = 0;
    auto listed = imap::list_folders_step(*s);
    if (!listed) return 0;
    for (const auto& entry : *listed) {
      auto info = imap::select_folder_info(*s, entry.name);
      if (!info) continue;
      auto& held = known[entry.name];
      imap::ImapResult<std::vector<imap::HeaderRecord>> headers = std::vector<imap::HeaderRecord>{};
      if (!held.empty()) {
        const uint32_t last = *held.rbegin();
        headers = imap::fetch_new_headers_step(*s, last);
        if (headers) {
          std::erase_if(*headers, [&](const auto& r) { return r.uid <= last; });
          if (headers->size() > kNewMailCap) headers->resize(kNewMailCap);
        }
      } else if (info->exists > 0) {
        headers = imap::fetch_newest_headers_step(*s, info->exists > 500 ? info->exists - 499 : 1, info->exists);
      }
      if (!headers) continue;
      fetched += headers->size();
      for (const auto& r : *headers) held.insert(r.uid);
      if (held.empty()) continue;
      (void)imap::uid_search_all(*s);
      (void)imap::fetch_flags_step(*s, *held.begin(), *held.rbegin());
    }
    return fetched;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_sync() {
  test::DovecotPeer dv;
  test::MemorySecretStore secrets;
  auto bare_client = [&](const std::string& user) {
    return BareClient{std::move(imap::connect_password(dv.tls_settings(), dv.host(), dv.port(), user, "pw").value()), {}};
  };

  // First passes: each round a new account whose INBOX holds 1,200 messages (five empty folders
  // beside it). Dovecot has read the mailbox once before either side walks it; the two sides take
  // turns going first.
  constexpr int kRounds = 15;
  std::vector<double> sync_first, bare_first;
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<Database> db;
  std::unique_ptr<PoolRegistry> pools;
  std::string user;
  int64_t account = 0;
  for (int round = 0; round < kRounds; ++round) {
    user = "bench" + std::to_string(round) + "@example.test";
    dv.add_user(user, "pw");
    dv.inject_bulk(user, "INBOX", mails(1, 1200));
    (void)bare_client(user).walk();
    dir = std::make_unique<test::TempDir>("astel-bench-sync");
    pools.reset();
    db = std::move(init_database(dir->path).value());
    account = accounts_add_password(*db, secrets, {user, std::nullopt, "other", dv.host(), dv.port(), dv.host(), 465, "pw"})
                  .value()
                  .id;
    pools = std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, dv.tls_settings()}));
    // Both sides start logged in: the bare client's connection is made here, the sync's goes idle into the pool.
    if (!pools->lease_session(account)) std::printf("lease failed\n");
    auto bare = bare_client(user);
    auto run_bare = [&] {
      auto t0 = Clock::now();
      if (bare.walk() != 500) std::printf("bare walk fetched the wrong number\n");
      bare_first.push_back(ms_since(t0));
    };
    auto run_sync = [&] {
      auto t0 = Clock::now();
      if (!sync_account(SyncServices{*db, *pools, nullptr}, account)) std::printf("sync failed\n");
      sync_first.push_back(ms_since(t0));
    };
    if (round % 2 == 0) run_bare(), run_sync();
    else run_sync(), run_bare();
  }
  std::printf("first pass, 1,200-message INBOX, median of %d: sync_now %.1f ms, bare walk %.1f ms (%.2fx)\n", kRounds,
              median(sync_first), median(bare_first), median(sync_first) / median(bare_first));

  // Later passes on the last account: 500 new messages each time, fetched by both sides in turn.
  std::vector<double> sync_later, bare_later;
  auto bare = bare_client(user);
  (void)bare.walk();
  for (int pass = 0; pass < kRounds; ++pass) {
    dv.inject_bulk(user, "INBOX", mails(1201 + pass * 500, 1200 + (pass + 1) * 500, 64 + pass));
    auto run_bare = [&] {
      auto t0 = Clock::now();
      if (bare.walk() != 500) std::printf("bare later walk fetched the wrong number\n");
      bare_later.push_back(ms_since(t0));
    };
    auto run_sync = [&] {
      auto t0 = Clock::now();
      if (!sync_account(SyncServices{*db, *pools, nullptr}, account)) std::printf("sync failed\n");
      sync_later.push_back(ms_since(t0));
    };
    if (pass % 2 == 0) run_bare(), run_sync();
    else run_sync(), run_bare();
  }
  std::printf("later passes, 500 new each, median of %d: sync_now %.1f ms, bare walk %.1f ms (%.2fx)\n",
              kRounds, median(sync_later), median(bare_later), median(sync_later) / median(bare_later));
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
  bench_sync();
  return 0;
}
