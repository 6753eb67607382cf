// Faults under the queue worker from a scripted server. A connection that breaks: the row waits
// without a counted attempt, the rest of its account's rows wait untouched, and the session is not
// pooled. An answer out of step or over bounds: the attempt counts and the session is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/op_queue.h"
#include "support/fake_shell.h"
#include "support/scripted_account.h"
#include "support/sql_scalar.h"

namespace astel::test {
namespace {

// Every connection: login and SELECT answer; the first UID STORE of the first connection gets no
// answer but a closed connection, later ones OK.
void serve(ScriptedConn& c, bool drop) {
  c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
  while (auto line = c.read_line()) {
    std::istringstream in(*line);
    std::string tag, cmd, arg;
    in >> tag >> cmd >> arg;
    if (cmd == "SELECT") {
      c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n" + tag + " OK [READ-WRITE] s\r\n");
    } else if (cmd == "UID" && arg == "STORE" && drop) {
      c.close();
      return;
    } else {
      c.send(tag + " OK done\r\n");
    }
  }
}

TEST(QueueDroppedConnection, StopsItsGroupAndCountsNoAttempt) {
  std::atomic<int> served{0};
  ScriptedAccount s([&](ScriptedConn& c) { serve(c, served++ == 0); });
  auto& db = s.db;
  testing::FakeShell shell;
  int64_t clock = 1'900'000'000;
  OpQueueWorker worker(OpQueueServices{db.get(), s.pools.get(), &shell, {}, [&] { return clock; }});
  db->lock().exec(fmt::format(
      "INSERT INTO op_queue (account_id, uid, source_folder, op_type, imap_flag, flag_add, uidvalidity, created_at)"
      " VALUES ({0}, 1, 'INBOX', 'flag', '\\Seen', 1, 5, 1), ({0}, 2, 'INBOX', 'flag', '\\Seen', 1, 5, 1)",
      s.account_id));
  auto row = [&](int64_t uid) {
    return db->with([&](Connection& c) {
                 auto st = c.prepare("SELECT attempts, next_attempt, COALESCE(last_error, '') FROM op_queue WHERE uid = ?1");
                 st.bind(1, uid);
                 st.step_row();
                 return std::make_tuple(st.i64(0), st.i64(1), st.text(2));
               })
        .value();
  };

  worker.run_cycle();
  EXPECT_EQ(std::get<0>(row(1)), 0);
  EXPECT_EQ(std::get<1>(row(1)), clock + 2);
  EXPECT_FALSE(std::get<2>(row(1)).empty());
  EXPECT_EQ(row(2), std::make_tuple(int64_t{0}, int64_t{0}, std::string()));  // left for the next cycle
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].second, fmt::format(R"({{"accountId":{},"state":"offline"}})", s.account_id));
  EXPECT_EQ(s.pools->permits_available(s.account_id), 2);

  // The broken session was closed, not pooled: the next cycle logs in anew and both rows go through
  // (the second row first: the first waits out its 2 s).
  worker.run_cycle();
  EXPECT_EQ(served.load(), 2);
  clock += 2;
  worker.run_cycle();
  EXPECT_EQ(db->with([](Connection& c) {
              auto st = c.prepare("SELECT COUNT(*) FROM op_queue");
              st.step_row();
              return st.i64(0);
            }).value(),
            0);
  EXPECT_EQ(served.load(), 2);
}

// The server answers every UID STORE of UID 1 with `answer` (then waits for the client to go), and
// everything else with OK.
void serve_faulty_store(ScriptedConn& c, const std::string& answer) {
  c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
  while (auto line = c.read_line()) {
    std::istringstream in(*line);
    std::string tag, cmd, arg, uid;
    in >> tag >> cmd >> arg >> uid;
    if (cmd == "SELECT") {
      c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n" + tag + " OK [READ-WRITE] s\r\n");
    } else if (cmd == "UID" && arg == "STORE" && uid == "1") {
      c.send(answer);
    } else {
      c.send(tag + " OK done\r\n");
    }
  }
}

TEST(QueueFaultyAnswer, CountsTheAttemptAndClosesTheSession) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"another tag", "zz1 OK done\r\n"},
      {"a continuation", "+ go on\r\n"},
      {"a literal over the reader's bounds", "* 1 FETCH (UID 1 BODY[] {70000000}\r\n"},
  };
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    ScriptedAccount s([&](ScriptedConn& c) { serve_faulty_store(c, answer); });
    auto& db = s.db;
    testing::FakeShell shell;
    int64_t clock = 1'900'000'000;
    OpQueueWorker worker(OpQueueServices{db.get(), s.pools.get(), &shell, {}, [&] { return clock; }});
    db->lock().exec(fmt::format(
        "INSERT INTO op_queue (account_id, uid, source_folder, op_type, imap_flag, flag_add, uidvalidity, created_at)"
        " VALUES ({0}, 1, 'INBOX', 'flag', '\\Seen', 1, 5, 1), ({0}, 2, 'INBOX', 'flag', '\\Seen', 1, 5, 1)",
        s.account_id));
    auto of_uid1 = [&](const std::string& column) {
      return scalar(*db, "SELECT " + column + " FROM op_queue WHERE uid = 1");
    };

    worker.run_cycle();
    EXPECT_EQ(of_uid1("attempts"), 1);
    EXPECT_EQ(of_uid1("next_attempt"), clock + 2);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM op_queue WHERE uid = 2"), 1);  // waits for a new session
    worker.run_cycle();
    EXPECT_EQ(s.server.connections(), 2) << "the session of the faulty answer was closed";
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM op_queue WHERE uid = 2"), 0);

    // Each try counts, with the back-off of a refused command, until the row fails for good.
    const std::vector<int64_t> backoff = {2, 4, 8, 16, 32, 64};
    for (size_t n = 0; n < backoff.size(); ++n) {
      clock += backoff[n];
      worker.run_cycle();
      EXPECT_EQ(of_uid1("attempts"), static_cast<int64_t>(n + 2));
    }
    clock += 64;
    worker.run_cycle();
    EXPECT_EQ(scalar(*db, "SELECT status = 'failed' FROM op_queue WHERE uid = 1"), 1);
    // One per try, none pooled after a faulty answer (the second try used the session of UID 2).
    EXPECT_EQ(s.server.connections(), 8);
    EXPECT_EQ(s.pools->permits_available(s.account_id), 2);
    s.pools.reset();
  }
}

}  // namespace
}  // namespace astel::test
