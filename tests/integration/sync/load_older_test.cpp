// messages_load_older against a real Dovecot: batches of 200 below the cache, holes a server search
// left, the history flag, the wait for a running synchronisation, and the answers that need no server.
#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <thread>

#include "commands/changes.h"
#include "core/reading/server_search.h"
#include "core/sync/load_older.h"
#include "core/sync/sync_registry.h"
#include "integration/sync/sync_fixture.h"
#include "unit/util/log_capture.h"

namespace astel::test {
namespace {

class LoadOlder : public SyncTest {
 protected:
  PayloadResult<LoadOlderResult> load(const std::string& folder = "INBOX") {
    return messages_load_older(*db, *pools, folder_id(folder));
  }
  static std::string json(const LoadOlderResult& r) { return nlohmann::ordered_json(r).dump(); }
};

TEST_F(LoadOlder, FourHundredFiftyOlderArriveAs200And200And50) {
  dovecot().inject_bulk(user, "INBOX", mails(1, 950));
  sync_ok();  // the newest 500
  const auto server = server_uids("INBOX");
  ASSERT_EQ(server.size(), 950u);
  ASSERT_EQ(cached("INBOX"), std::vector<int64_t>(server.begin() + 450, server.end()));

  auto logs = testing::capture_logs("info");
  const std::pair<size_t, const char*> steps[] = {
      {250, R"({"loaded":200,"historyComplete":false})"},
      {50, R"({"loaded":200,"historyComplete":false})"},
      {0, R"({"loaded":50,"historyComplete":true})"},
  };
  for (const auto& [lowest_index, reply] : steps) {
    auto r = load();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(json(*r), reply);
    EXPECT_EQ(cached("INBOX"), std::vector<int64_t>(server.begin() + lowest_index, server.end()));
  }
  std::vector<std::string> lines;
  for (const auto& l : logs->lines())
    if (l.message.find("догружено") != std::string::npos) lines.push_back(l.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Папка INBOX: догружено 200 старых писем (история есть ещё)",
                                             "Папка INBOX: догружено 200 старых писем (история есть ещё)",
                                             "Папка INBOX: догружено 50 старых писем (история полная)"}));
  EXPECT_EQ(scalar("SELECT history_complete FROM folders WHERE name = 'INBOX'"), 1);

  // Complete: answered without a connection (the account now points nowhere).
  db->lock().exec("UPDATE accounts SET imap_port = 1");
  pools->remove_account_pool(account_id);
  auto done = load();
  ASSERT_TRUE(done);
  EXPECT_EQ(json(*done), R"({"loaded":0,"historyComplete":true})");
}

// A server search stored a few old messages far below the window: what lies between them and the
// window is loaded too, highest first, and the history is complete only once nothing is missing.
// A message whose deletion waits for the server, and new mail above the window, are left alone.
TEST_F(LoadOlder, HolesBelowTheWindowFillHighestFirst) {
  const std::set<int> found_by_search = {49, 63, 86, 250};
  std::vector<std::string> raw;
  for (int i = 0; i < 805; ++i) raw.push_back(found_by_search.count(i) ? mail(i, "rare") : mail(i));
  dovecot().inject_bulk(user, "INBOX", raw);
  sync_ok();  // the newest 500: indices 305 to 804
  const auto server = server_uids("INBOX");
  ASSERT_EQ(server.size(), 805u);
  ASSERT_TRUE(search_server(*db, *pools, "rare", account_id, folder_id("INBOX")));
  ASSERT_EQ(cached("INBOX").size(), 504u);
  const int64_t deleted = server[700];
  ASSERT_TRUE(messages_delete(*db, {scalar("SELECT id FROM messages WHERE uid = " + std::to_string(deleted))}, false));
  dovecot().inject(user, "INBOX", mail(900));  // above the window: the next sync's

  std::vector<int64_t> missing;  // highest first
  for (int i = 304; i >= 0; --i)
    if (!found_by_search.count(i)) missing.push_back(server[i]);
  ASSERT_EQ(missing.size(), 301u);
  auto holds_all_of = [&](size_t from, size_t to) {
    const auto now = cached("INBOX");
    return std::all_of(missing.begin() + from, missing.begin() + to,
                       [&](int64_t uid) { return std::binary_search(now.begin(), now.end(), uid); });
  };

  auto first = load();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(json(*first), R"({"loaded":200,"historyComplete":false})");
  EXPECT_TRUE(holds_all_of(0, 200));
  EXPECT_EQ(cached("INBOX").size(), 703u);

  auto second = load();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(json(*second), R"({"loaded":101,"historyComplete":true})");
  std::vector<int64_t> expected(server.begin(), server.end());
  std::erase(expected, deleted);
  EXPECT_EQ(cached("INBOX"), expected);
}

TEST_F(LoadOlder, EmptyCacheTakesEverythingAndNothingOlderMarksComplete) {
  sync_ok();  // Archive is known and empty
  dovecot().inject_bulk(user, "Archive", mails(1, 150, "arch"));
  auto logs = testing::capture_logs("info");
  auto r = load("Archive");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json(*r), R"({"loaded":150,"historyComplete":true})");
  EXPECT_EQ(cached("Archive").size(), 150u);

  // A folder whose cache already starts at its oldest message: no fetch, no log line.
  dovecot().inject(user, "INBOX", mail(1));
  sync_ok();
  logs = testing::capture_logs("info");
  auto none = load("INBOX");
  ASSERT_TRUE(none);
  EXPECT_EQ(json(*none), R"({"loaded":0,"historyComplete":true})");
  EXPECT_EQ(scalar("SELECT history_complete FROM folders WHERE name = 'INBOX'"), 1);
  for (const auto& l : logs->lines()) EXPECT_EQ(l.message.find("догружено"), std::string::npos) << l.message;
}

TEST_F(LoadOlder, WaitsForARunningSynchronisation) {
  dovecot().inject_bulk(user, "INBOX", mails(1, 510));
  sync_ok();
  auto hold = SyncHold::try_acquire(account_id);  // a synchronisation is running
  ASSERT_TRUE(hold);
  std::atomic<bool> answered{false};
  PayloadResult<LoadOlderResult> r = LoadOlderResult{};
  std::thread caller([&] {
    r = load();
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(answered.load());
  EXPECT_EQ(cached("INBOX").size(), 500u);
  hold->release();
  caller.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json(*r), R"({"loaded":10,"historyComplete":true})");
  EXPECT_TRUE(SyncHold::try_acquire(account_id));  // given back
}

TEST_F(LoadOlder, FailuresAnswerAndReleaseLockAndLease) {
  auto unknown = messages_load_older(*db, *pools, 999999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (ErrorPayload{"INVALID_OP", "Папка не найдена"}));

  sync_ok();
  db->lock().exec("INSERT INTO folders (account_id, name) VALUES (" + std::to_string(account_id) + ", 'Gone')");
  auto gone = load("Gone");  // no such mailbox: SELECT fails
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (ErrorPayload{"IMAP_ERROR", "Ошибка соединения с почтовым сервером"}));
  EXPECT_TRUE(SyncHold::try_acquire(account_id));
  EXPECT_EQ(pools->permits_available(account_id), 2);

  db->lock().exec("UPDATE accounts SET imap_port = 1");
  pools->remove_account_pool(account_id);
  auto refused = load("INBOX");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "IMAP_ERROR");
  EXPECT_TRUE(SyncHold::try_acquire(account_id));
}

}  // namespace
}  // namespace astel::test
