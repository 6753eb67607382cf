// A connection that breaks under the queue worker, from a scripted server: the row waits without a
// counted attempt, the rest of its account's rows wait untouched, and the session is not pooled.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include <fmt/format.h>

#include "core/op_queue.h"
#include "support/fake_shell.h"
#include "support/scripted_account.h"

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

}  // namespace
}  // namespace astel::test
