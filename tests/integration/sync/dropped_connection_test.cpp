// A connection that breaks in the middle of a run, from a scripted server: the folder whose command
// broke it fails alone, the run goes on with the other folders on a new session, what it stored
// stays consistent, and the next run carries on.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "core/sync/sync.h"
#include "support/fake_shell.h"
#include "support/scripted_account.h"
#include "unit/util/log_capture.h"

namespace astel::test {
namespace {

const std::string kHeader =
    "Message-ID: <one@example.test>\r\nSubject: =?utf-8?B?0J/RgNC40LLQtdGC?= \xff broken\r\n"
    "From: =?bogus?Q?x?= <a@example.test>\r\nDate: not a date\r\n\r\n";

// Serves a mailbox list of INBOX and Other (Other first when asked). On the first connection the
// header FETCH is cut off halfway; later connections answer everything.
void serve(ScriptedConn& c, bool cut, bool other_first = false) {
  c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
  std::string selected;
  while (auto line = c.read_line()) {
    std::istringstream in(*line);
    std::string tag, cmd, arg;
    in >> tag >> cmd >> arg;
    if (cmd == "LIST") {
      const std::string inbox = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n", other = "* LIST (\\HasNoChildren) \"/\" Other\r\n";
      c.send((other_first ? other + inbox : inbox + other) + tag + " OK\r\n");
    } else if (cmd == "SELECT") {
      selected = arg;
      if (arg == "\"INBOX\"")
        c.send("* 1 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 8] n\r\n" + tag + " OK [READ-WRITE] s\r\n");
      else
        c.send("* 0 EXISTS\r\n* OK [UIDVALIDITY 6] v\r\n" + tag + " OK [READ-WRITE] s\r\n");
    } else if (cmd == "FETCH") {
      std::string head = "* 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 99 BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] {" +
                         std::to_string(kHeader.size()) + "}\r\n";
      if (cut) {
        c.send(head + kHeader.substr(0, 20));
        c.close();
        return;
      }
      c.send(head + kHeader + ")\r\n" + tag + " OK f\r\n");
    } else if (cmd == "UID" && arg == "SEARCH") {
      c.send("* SEARCH 7\r\n" + tag + " OK s\r\n");
    } else if (cmd == "UID" && arg == "FETCH") {
      c.send("* 1 FETCH (UID 7 FLAGS (\\Seen \\Answered))\r\n" + tag + " OK f\r\n");
    } else if (cmd == "LOGOUT") {
      c.send("* BYE\r\n" + tag + " OK\r\n");
      return;
    } else {
      c.send(tag + " OK done\r\n");
    }
  }
}

int64_t scalar(Database& db, const std::string& sql) {
  return db.with([&](Connection& c) {
             auto st = c.prepare(sql);
             st.step_row();
             return st.is_null(0) ? int64_t{-1} : st.i64(0);
           })
      .value();
}

int selects_of(const ScriptedServer& server, const std::string& mailbox) {
  int n = 0;
  for (const auto& line : server.lines()) n += line.find("SELECT \"" + mailbox + "\"") != std::string::npos;
  return n;
}

// The folder whose FETCH broke the connection is logged and stays as it was; the folder after it
// is synchronised on a new session and the run ends well. The next run carries on.
TEST(DroppedConnection, TheFolderFailsAloneAndTheRunGoesOnWithANewSession) {
  std::atomic<int> served{0};
  ScriptedAccount s([&](ScriptedConn& c) { serve(c, served++ == 0); });
  auto& db = *s.db;
  testing::FakeShell shell;
  auto logs = testing::capture_logs("warn");

  auto first = sync_account(SyncServices{db, *s.pools, &shell}, s.account_id);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(s.server.connections(), 2);
  EXPECT_EQ(selects_of(s.server, "Other"), 1);
  EXPECT_EQ(scalar(db, "SELECT uidvalidity FROM folders WHERE name = 'Other'"), 6);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar(db, "SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), 0);
  EXPECT_EQ(scalar(db, "SELECT uidvalidity FROM folders WHERE name = 'INBOX'"), -1);
  EXPECT_GT(scalar(db, "SELECT last_sync_at FROM accounts"), 0);
  EXPECT_EQ(shell.calls().size(), 2u);  // "online" and the tray's count
  int warned = 0;
  for (const auto& l : logs->lines()) warned += l.message.starts_with("Не удалось получить заголовки для INBOX: IMAP: ");
  EXPECT_EQ(warned, 1);

  auto second = sync_account(SyncServices{db, *s.pools, &shell}, s.account_id);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(s.server.connections(), 2) << "the new session was pooled and reused";
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE uid = 7"), 1);
  EXPECT_EQ(scalar(db, "SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), 7);
  // Broken encodings were stored as valid text, the flags came from the reconciliation.
  auto row = db.with([](Connection& c) {
                 auto st = c.prepare("SELECT subject, flags FROM messages");
                 st.step_row();
                 return st.text(0) + "|" + st.text(1);
               })
                 .value();
  EXPECT_EQ(row.rfind("Привет ", 0), 0u) << row;
  EXPECT_NE(row.find(" broken|[\"seen\",\"answered\"]"), std::string::npos) << row;
}

// A server that breaks the connection on one folder every time: the folders listed after it are
// synchronised all the same, run after run, and those before it keep their state.
TEST(DroppedConnection, AFolderThatAlwaysBreaksTheConnectionHoldsBackNoOther) {
  for (bool other_first : {false, true}) {
    SCOPED_TRACE(other_first ? "Other before INBOX" : "Other after INBOX");
    ScriptedAccount s([&](ScriptedConn& c) { serve(c, true, other_first); });
    for (int run = 1; run <= 2; ++run) {
      auto r = sync_account(SyncServices{*s.db, *s.pools, nullptr}, s.account_id);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(selects_of(s.server, "Other"), run);
      EXPECT_EQ(scalar(*s.db, "SELECT uidvalidity FROM folders WHERE name = 'Other'"), 6);
      EXPECT_EQ(scalar(*s.db, "SELECT COUNT(*) FROM messages"), 0);
    }
    // After INBOX broke it, Other needed a new connection each run; before it, the pooled one served.
    EXPECT_EQ(s.server.connections(), other_first ? 2 : 3);
  }
}

// When no new session can be had after the break (the server turns every login away), the run
// ends with that error, as a run whose first lease fails: no last_sync_at, no "online".
TEST(DroppedConnection, NoNewSessionEndsTheRun) {
  std::atomic<int> served{0};
  ScriptedAccount s([&](ScriptedConn& c) {
    if (served++ == 0) return serve(c, true);
    c.send("* BYE not now\r\n");
    c.close();
  });
  testing::FakeShell shell;
  auto r = sync_account(SyncServices{*s.db, *s.pools, &shell}, s.account_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "IMAP_ERROR");
  EXPECT_EQ(scalar(*s.db, "SELECT last_sync_at FROM accounts"), -1);
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_EQ(selects_of(s.server, "Other"), 0);
  EXPECT_EQ(s.server.connections(), 2);
}

}  // namespace
}  // namespace astel::test
