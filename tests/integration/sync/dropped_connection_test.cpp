// A connection that breaks in the middle of a run, from a scripted server: the run ends with the
// error, keeps what it stored consistent, and the next run carries on.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "core/sync/sync.h"
#include "support/fake_shell.h"
#include "support/scripted_account.h"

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

TEST(DroppedConnection, EndsTheRunAndTheNextRunCarriesOn) {
  std::atomic<int> served{0};
  ScriptedAccount s([&](ScriptedConn& c) { serve(c, served++ == 0); });
  auto& db = s.db;
  testing::FakeShell shell;
  auto scalar = [&](const std::string& sql) {
    return db->with([&](Connection& c) {
                 auto st = c.prepare(sql);
                 st.step_row();
                 return st.is_null(0) ? int64_t{-1} : st.i64(0);
               })
        .value();
  };

  auto first = sync_account(SyncServices{*db, *s.pools, &shell}, s.account_id);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "IMAP_ERROR");
  EXPECT_EQ(scalar("SELECT last_sync_at FROM accounts"), -1);
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), 0);
  for (const auto& line : s.server.lines()) EXPECT_EQ(line.find("SELECT \"Other\""), std::string::npos) << line;

  auto second = sync_account(SyncServices{*db, *s.pools, &shell}, s.account_id);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(s.server.connections(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE uid = 7"), 1);
  EXPECT_EQ(scalar("SELECT last_seen_uid FROM folders WHERE name = 'INBOX'"), 7);
  EXPECT_EQ(scalar("SELECT uidvalidity FROM folders WHERE name = 'Other'"), 6);
  EXPECT_GT(scalar("SELECT last_sync_at FROM accounts"), 0);
  EXPECT_EQ(shell.calls().size(), 2u);  // "online" and the tray's count
  // Broken encodings were stored as valid text, the flags came from the reconciliation.
  auto row = db->with([](Connection& c) {
                 auto st = c.prepare("SELECT subject, flags FROM messages");
                 st.step_row();
                 return st.text(0) + "|" + st.text(1);
               })
                 .value();
  EXPECT_EQ(row.rfind("Привет ", 0), 0u) << row;
  EXPECT_NE(row.find(" broken|[\"seen\",\"answered\"]"), std::string::npos) << row;
}

// The state of a folder passed before the break is kept, though folders that store nothing have
// theirs written with the run's end.
TEST(DroppedConnection, KeepsTheStateOfTheFoldersBeforeTheBreak) {
  std::atomic<int> served{0};
  ScriptedAccount s([&](ScriptedConn& c) { serve(c, served++ == 0, true); });
  auto first = sync_account(SyncServices{*s.db, *s.pools, nullptr}, s.account_id);
  ASSERT_FALSE(first);
  auto uidvalidity = s.db->with([](Connection& c) {
                           auto st = c.prepare("SELECT uidvalidity FROM folders WHERE name = 'Other'");
                           st.step_row();
                           return st.opt_i64(0);
                         })
                         .value();
  EXPECT_EQ(uidvalidity, 6);
}

}  // namespace
}  // namespace astel::test
