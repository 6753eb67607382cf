// search_server against a real Dovecot: what it fetches, in which batches, what the reply holds,
// Cyrillic values, and a folder of another account.
#include <algorithm>
#include <string>
#include <vector>

#include "core/reading/server_search.h"
#include "integration/sync/sync_fixture.h"
#include "peers/scripted_server.h"
#include "unit/util/log_capture.h"

namespace astel::test {
namespace {

std::string raw(const std::string& id, const std::string& subject, const std::string& body,
                const std::string& date = "Tue, 15 Dec 2026 10:00:00 +0000", const std::string& extra = {}) {
  return "From: Sender <s@example.test>\r\nTo: me@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.test>\r\nDate: " + date + "\r\n" + extra +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Returns to-from+1 messages, both ends included, each with the subject "needle N" so that every
// one matches a "needle" search. For example, needles(51, 350) gives 300 messages, n51 to n350.
std::vector<std::string> needles(int from, int to, const std::string& extra = {}) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i)
    out.push_back(raw("n" + std::to_string(i), "needle " + std::to_string(i), "text " + std::to_string(i),
                      "Tue, 15 Dec 2026 10:00:00 +0000", extra));
  return out;
}

// Keeps, in capture order, the captured messages that contain part anywhere, so a check sees only
// the search's own log lines.
std::vector<std::string> lines_with(const std::vector<testing::CapturedLine>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.message.find(part) != std::string::npos) out.push_back(l.message);
  return out;
}

class ServerSearch : public SyncTest {
 protected:
  PayloadResult<std::vector<MessageSummary>> run(const std::string& query, const std::string& folder = "INBOX") {
    return search_server(*db, *pools, query, account_id, folder_id(folder));
  }
  // On failure this records a test failure with the error's code and message, then returns an
  // empty list. On success it returns the subjects in reply order, with "?" for a message that has
  // none.
  std::vector<std::string> subjects(const PayloadResult<std::vector<MessageSummary>>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().code + " " + r.error().message);
    std::vector<std::string> out;
    if (r)
      for (const auto& m : *r) out.push_back(m.subject.value_or("?"));
    return out;
  }
};

TEST_F(ServerSearch, FetchesTheNewest200MissingThenTheOther100ThenNothing) {
  dovecot().inject_bulk(user, "INBOX", needles(1, 50));
  sync_ok();
  ASSERT_EQ(cached("INBOX").size(), 50u);
  // 300 more the cache has not seen (no sync runs again).
  dovecot().inject_bulk(user, "INBOX", needles(51, 350, "X-Pad: " + std::string(40, 'p') + "\r\n"));
  const auto server = server_uids("INBOX");
  ASSERT_EQ(server.size(), 350u);
  // The cache expected after the first run is the 50 synced uids plus the newest 200 of the 300
  // unseen ones. With 350 uids, positions 0 to 49 and 150 to 349 are kept, which leaves positions
  // 50 to 149 (100 uids) for the second run.
  std::vector<int64_t> expected(server.begin(), server.begin() + 50);
  expected.insert(expected.end(), server.begin() + 150, server.end());

  // Each capture_logs call starts a new capture, so each check below sees only that run's lines.
  auto logs = testing::capture_logs("info");
  auto first = run("needle");
  ASSERT_TRUE(first) << first.error().message;
  // The reply has 200 rows in each of the three runs, although all 350 messages match.
  EXPECT_EQ(first->size(), 200u);
  EXPECT_EQ(cached("INBOX"), expected);
  EXPECT_EQ(lines_with(logs->lines(), "Серверный поиск"),
            std::vector<std::string>{"Серверный поиск в «INBOX»: догружено 200 писем"});

  logs = testing::capture_logs("info");
  auto second = run("needle");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 200u);
  EXPECT_EQ(cached("INBOX"), server);
  EXPECT_EQ(lines_with(logs->lines(), "Серверный поиск"),
            std::vector<std::string>{"Серверный поиск в «INBOX»: догружено 100 писем"});

  logs = testing::capture_logs("info");
  auto third = run("needle");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 200u);
  EXPECT_EQ(cached("INBOX"), server);
  // Nothing is left to fetch, so the third run logs no server-search line.
  EXPECT_TRUE(lines_with(logs->lines(), "Серверный поиск").empty());
}

TEST_F(ServerSearch, ReplyHoldsTheServersBodyAndSubstringHitsAfterTheLocalRows) {
  dovecot().inject(user, "INBOX", raw("a", "plum pie", "nothing here", "Thu, 01 Jan 2026 10:00:00 +0000"));
  dovecot().inject(user, "INBOX", raw("b", "older", "a plum inside", "Wed, 01 Jan 2025 10:00:00 +0000"));
  dovecot().inject(user, "INBOX", raw("c", "newer", "plum", "Sun, 01 Jun 2025 10:00:00 +0000"));
  dovecot().inject(user, "INBOX", raw("d", "other", "apple", "Mon, 01 Dec 2025 10:00:00 +0000"));
  sync_ok();  // headers only: the bodies are not in the local index
  using S = std::vector<std::string>;
  // "plum pie" matches in its cached subject, while "newer" and "older" match only in bodies that
  // the server alone holds; "other" matches nothing.
  EXPECT_EQ(subjects(run("plum")), (S{"plum pie", "newer", "older"}));
  EXPECT_EQ(subjects(run("plu")), (S{"plum pie", "newer", "older"}));  // IMAP matches part of a word
  // Only the message dated January 2025 falls before March 2025.
  EXPECT_EQ(subjects(run("plum before:2025-03-01")), (S{"older"}));    // local filters hold for server hits
  EXPECT_EQ(subjects(run("plum has:attachment")), S{});
  EXPECT_EQ(subjects(run("plum in:INBOX")), (S{"plum pie", "newer", "older"}));
  EXPECT_EQ(subjects(run("plum in:Trash")), S{});
  EXPECT_EQ(subjects(run("kiwi")), S{});
}

TEST_F(ServerSearch, CyrillicValuesGoOutAsLiteralsAndDovecotFindsThem) {
  sync_ok();
  // The message is injected after the sync, so it exists only on the server. Its subject is an RFC
  // 2047 encoded word.
  dovecot().inject(user, "INBOX", raw("r", "=?UTF-8?B?0J7RgtGH0ZHRgiDQt9CwINC60LLQsNGA0YLQsNC7?=", "Привет из отдела"));
  // Neither is cached: only the server can find them, by subject and by body, in any case.
  using S = std::vector<std::string>;
  EXPECT_EQ(subjects(run("subject:отчёт")), (S{"Отчёт за квартал"}));
  // Upper-case ПРИВЕТ still finds the lower-case body text, so the server's match ignores case for
  // Cyrillic too.
  EXPECT_EQ(subjects(run("ПРИВЕТ")), (S{"Отчёт за квартал"}));
}

TEST_F(ServerSearch, QueriesWithoutKeysOverlongQueriesAndForeignFoldersNeverReachAServer) {
  std::atomic<int> served{0};
  // Every connection is counted and closed at once; served staying 0 below shows that no call in
  // this test reached this server.
  ScriptedServer other(std::nullopt, [&](ScriptedConn& c) {
    ++served;
    c.close();
  });
  sync_ok();
  const int64_t inbox = folder_id("INBOX");
  // A second account whose IMAP port is the scripted server's.
  db->lock().exec("INSERT INTO accounts (email, provider, imap_host, imap_port, auth_type, keyring_ref, created_at)"
                  " VALUES ('other@example.test', 'other', '127.0.0.1', " + std::to_string(other.port()) +
                  ", 'password', 'r', 0)");
  const int64_t other_account = scalar("SELECT id FROM accounts WHERE email = 'other@example.test'");

  // The INBOX id belongs to the fixture's account, not to other_account, so the lookup fails as if
  // the folder did not exist.
  auto r = search_server(*db, *pools, "needle", other_account, inbox);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ErrorPayload{"NOT_FOUND", "Папка не найдена"}));
  auto missing = search_server(*db, *pools, "needle", account_id, 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ErrorPayload{"NOT_FOUND", "Папка не найдена"}));
  // This query has only filters and no words, and its folder id does not exist, yet the result is
  // an empty success.
  auto keyless = search_server(*db, *pools, "has:attachment in:x Before:2024-01-01", other_account, 999999);
  ASSERT_TRUE(keyless);
  EXPECT_TRUE(keyless->empty());
  // A query past the search box's bounds is refused before the folder is even looked at.
  db->lock().exec("INSERT INTO folders (account_id, name, role) VALUES (" + std::to_string(other_account) +
                  ", 'INBOX', 'inbox')");
  const int64_t other_inbox = scalar("SELECT id FROM folders WHERE account_id = " + std::to_string(other_account));
  for (const std::string& overlong :
       {std::string(501, 'x'), std::string(60, ' ') + "a b c d e f g h i j k l m n o p q r s t u"}) {
    auto refused = search_server(*db, *pools, overlong, other_account, other_inbox);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "INVALID");
  }
  EXPECT_EQ(served.load(), 0);
  // No call wrote any message rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace
}  // namespace astel::test
