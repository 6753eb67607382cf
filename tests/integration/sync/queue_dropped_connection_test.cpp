// Faults under the queue worker from a scripted server whose INBOX keeps the flags that UID STORE
// sets. A connection that breaks: no attempt is counted, the account's rows wait together and keep
// their order, and the session is not pooled. A refused command: its row waits alone, with the
// later changes of the same message behind it. An answer out of step or over bounds: the attempt
// counts and the session is closed. A change refused for good is told to the page once, after a
// run of the account.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sync/op_queue.h"
#include "integration/sync/ops_failed_events.h"
#include "storage/messages.h"
#include "support/fake_shell.h"
#include "support/scripted_account.h"
#include "support/sql_scalar.h"

namespace astel::test {
namespace {

// What becomes of one UID STORE instead of an OK.
struct StoreFault {
  bool applied = false;  // the server changed the flags before the fault
  bool drop = false;     // the connection closes without an answer
  std::string answer;    // otherwise sent instead of the OK; a leading "TAG" is the command's tag
};

class ScriptedInbox {
 public:
  // fault(n, uid): the n-th UID STORE of the server's life (from 1), on `uid`.
  using Faults = std::function<std::optional<StoreFault>(int n, const std::string& uid)>;
  explicit ScriptedInbox(Faults faults) : faults_(std::move(faults)) {}

  void serve(ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] ready\r\n");
    while (auto line = c.read_line()) {
      std::istringstream in(*line);
      std::string tag, cmd, arg, uid, change, flag;
      in >> tag >> cmd >> arg >> uid >> change >> flag;
      if (cmd == "LIST") {  // the run after a change failed for good
        c.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n" + tag + " OK listed\r\n");
        continue;
      }
      if (cmd == "SELECT") {
        c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n" + tag + " OK [READ-WRITE] s\r\n");
        continue;
      }
      if (cmd != "UID" || arg != "STORE") {
        c.send(tag + " OK done\r\n");
        continue;
      }
      flag = flag.substr(1, flag.find(')') - 1);  // "(\Flagged)"
      std::optional<StoreFault> fault;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fault = faults_(++stores_, uid);
        if (!fault || fault->applied) {
          if (change[0] == '+') flags_[uid].insert(flag);
          else flags_[uid].erase(flag);
          applied_.push_back(uid + " " + change[0] + flag);
        }
      }
      if (!fault) {
        c.send(tag + " OK done\r\n");
      } else if (fault->drop) {
        c.close();
        return;
      } else {
        c.send(fault->answer.rfind("TAG", 0) == 0 ? tag + fault->answer.substr(3) : fault->answer);
      }
    }
  }

  std::set<std::string> flags(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mu_);
    return flags_[uid];
  }
  std::vector<std::string> applied() {  // "1 +\Flagged", in the server's order
    std::lock_guard<std::mutex> lock(mu_);
    return applied_;
  }

 private:
  Faults faults_;
  std::mutex mu_;
  int stores_ = 0;
  std::map<std::string, std::set<std::string>> flags_;
  std::vector<std::string> applied_;
};

// An account on a ScriptedInbox and the worker on a clock the test moves.
struct QueueOnScriptedInbox {
  explicit QueueOnScriptedInbox(ScriptedInbox::Faults faults)
      : inbox(std::move(faults)), s([this](ScriptedConn& c) { inbox.serve(c); }) {}
  ~QueueOnScriptedInbox() {
    worker.reset();  // waits for its runs after failures, which use the pools
    s.pools.reset();
  }

  // Flag changes of INBOX, queued in this order: (uid, "+\Flagged").
  void queue(const std::vector<std::pair<int, std::string>>& changes) {
    for (const auto& [uid, change] : changes) {
      s.db->lock().exec(fmt::format(
          "INSERT INTO op_queue (account_id, uid, source_folder, op_type, imap_flag, flag_add, uidvalidity, created_at)"
          " VALUES ({}, {}, 'INBOX', 'flag', '{}', {}, 5, 1)",
          s.account_id, uid, change.substr(1), change[0] == '+' ? 1 : 0));
    }
  }
  int64_t column(int64_t row, const std::string& name) {
    return scalar(*s.db, fmt::format("SELECT {} FROM op_queue ORDER BY id LIMIT 1 OFFSET {}", name, row));
  }
  int64_t queued() { return scalar(*s.db, "SELECT COUNT(*) FROM op_queue WHERE status = 'pending'"); }

  ScriptedInbox inbox;
  ScriptedAccount s;
  testing::FakeShell shell;
  int64_t clock = 1'900'000'000;
  std::optional<OpQueueWorker> worker{OpQueueServices{s.db.get(), s.pools.get(), &shell, {}, [this] { return clock; }}};
};

// Star, then unstar one message; the star reaches the server but its answer is lost with the
// connection. Both rows wait the account's back-off together, so the unstar still comes last.
TEST(QueueDroppedConnection, HoldsTheAccountsRowsTogetherInTheirOrder) {
  QueueOnScriptedInbox q([](int n, const std::string&) {
    return n == 1 ? std::optional(StoreFault{true, true, {}}) : std::nullopt;
  });
  q.queue({{1, "+\\Flagged"}, {1, "-\\Flagged"}, {2, "+\\Seen"}});

  q.worker->run_cycle();
  for (int64_t row = 0; row < 3; ++row) {
    EXPECT_EQ(q.column(row, "attempts"), 0) << row;  // a broken connection counts no attempt
    EXPECT_EQ(q.column(row, "next_attempt"), q.clock + 2) << row;
    EXPECT_EQ(q.column(row, "last_error IS NOT NULL"), 1) << row;
  }
  ASSERT_EQ(q.shell.events().size(), 1u);
  EXPECT_EQ(q.shell.events()[0].second, fmt::format(R"({{"accountId":{},"state":"offline"}})", q.s.account_id));
  EXPECT_EQ(q.s.pools->permits_available(q.s.account_id), 2);

  // A change of another message queued while the account waits waits behind the others.
  q.queue({{3, "+\\Seen"}});
  q.worker->run_cycle();
  EXPECT_EQ(q.s.server.connections(), 1);
  EXPECT_EQ(q.column(3, "next_attempt"), q.clock + 2);

  q.clock += 2;
  q.worker->run_cycle();
  EXPECT_EQ(q.queued(), 0);
  EXPECT_EQ(q.s.server.connections(), 2) << "the broken session was closed, not pooled";
  EXPECT_EQ(q.inbox.applied(), (std::vector<std::string>{"1 +\\Flagged", "1 +\\Flagged", "1 -\\Flagged",
                                                         "2 +\\Seen", "3 +\\Seen"}));
  EXPECT_TRUE(q.inbox.flags("1").empty());
}

// The server refuses the star once: that row waits alone, the unstar of the same message waits
// behind it, and another message's change goes on.
TEST(QueueRefusedCommand, HoldsTheSameMessagesLaterRowsOnly) {
  QueueOnScriptedInbox q([](int n, const std::string&) {
    return n == 1 ? std::optional(StoreFault{false, false, "TAG NO [SERVERBUG] try later\r\n"}) : std::nullopt;
  });
  q.queue({{1, "+\\Flagged"}, {1, "-\\Flagged"}, {2, "+\\Seen"}});

  q.worker->run_cycle();
  EXPECT_EQ(q.column(0, "attempts"), 1);
  EXPECT_EQ(q.column(0, "next_attempt"), q.clock + 2);
  EXPECT_EQ(q.column(1, "attempts"), 0);
  EXPECT_EQ(q.column(1, "next_attempt"), 0);
  EXPECT_EQ(q.inbox.applied(), (std::vector<std::string>{"2 +\\Seen"}));
  q.worker->run_cycle();  // still behind the refused star
  EXPECT_EQ(q.queued(), 2);

  q.clock += 2;
  q.worker->run_cycle();
  EXPECT_EQ(q.queued(), 0);
  EXPECT_EQ(q.inbox.applied(), (std::vector<std::string>{"2 +\\Seen", "1 +\\Flagged", "1 -\\Flagged"}));
  EXPECT_TRUE(q.inbox.flags("1").empty());
  EXPECT_EQ(q.inbox.flags("2"), (std::set<std::string>{"\\Seen"}));
}

TEST(QueueFaultyAnswer, CountsTheAttemptAndClosesTheSession) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"another tag", "zz1 OK done\r\n"},
      {"a continuation", "+ go on\r\n"},
      {"a literal over the reader's bounds", "* 1 FETCH (UID 1 BODY[] {70000000}\r\n"},
  };
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    QueueOnScriptedInbox q([&answer = answer](int, const std::string& uid) {
      return uid == "1" ? std::optional(StoreFault{false, false, answer}) : std::nullopt;
    });
    q.queue({{1, "+\\Seen"}, {2, "+\\Seen"}});

    q.worker->run_cycle();
    EXPECT_EQ(q.column(0, "attempts"), 1);
    EXPECT_EQ(q.column(0, "next_attempt"), q.clock + 2);
    EXPECT_EQ(q.queued(), 2);  // the other row waits for a new session
    q.worker->run_cycle();
    EXPECT_EQ(q.s.server.connections(), 2) << "the session of the faulty answer was closed";
    EXPECT_EQ(q.queued(), 1);

    // Each try counts, with the back-off of a refused command, until the row fails for good.
    const std::vector<int64_t> backoff = {2, 4, 8, 16, 32, 64};
    for (size_t n = 0; n < backoff.size(); ++n) {
      q.clock += backoff[n];
      q.worker->run_cycle();
      EXPECT_EQ(q.column(0, "attempts"), static_cast<int64_t>(n + 2));
    }
    q.clock += 64;
    q.worker->run_cycle();
    EXPECT_EQ(scalar(*q.s.db, "SELECT status = 'failed' FROM op_queue WHERE uid = 1"), 1);
    EXPECT_EQ(ops_failed_events(q.shell, 1).size(), 1u);
    // One per try, none pooled after a faulty answer (the second try used the session of UID 2),
    // and one for the run after the failure.
    EXPECT_EQ(q.s.server.connections(), 9);
    EXPECT_EQ(q.s.pools->permits_available(q.s.account_id), 2);
  }
}

// A server that refuses a flag change every time (a read-only folder, say): after the eighth refusal
// the row fails for good, a run of the account follows, and then the page is told once, with the
// message the cache holds under the UID.
TEST(QueueRefusedForGood, TellsThePageOnceAfterARunOfTheAccount) {
  QueueOnScriptedInbox q([](int, const std::string&) {
    return std::optional(StoreFault{false, false, "TAG NO [CANNOT] read-only\r\n"});
  });
  HeaderRecord header;
  header.uid = 1;
  header.subject = "m 1";
  const int64_t message = store_header(*q.s.db, q.s.inbox_id(), header).value();
  q.queue({{1, "+\\Flagged"}});
  for (int64_t wait : {2, 4, 8, 16, 32, 64, 64}) {
    q.worker->run_cycle();
    q.clock += wait;
  }
  EXPECT_EQ(q.column(0, "attempts"), 7);
  q.worker->run_cycle();
  EXPECT_EQ(scalar(*q.s.db, "SELECT status = 'failed' FROM op_queue"), 1);

  const std::string error = "IMAP: No Response: read-only";
  EXPECT_EQ(scalar(*q.s.db, fmt::format("SELECT last_error = '{}' FROM op_queue", error)), 1);
  const auto told = fmt::format(R"({{"accountId":{},"messageId":{},"kind":"flag","error":"{}"}})", q.s.account_id,
                                message, error);
  EXPECT_EQ(ops_failed_events(q.shell, 1), (std::vector<std::string>{told}));
  const auto lines = q.s.server.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" LIST ") != std::string::npos; }))
      << "no run of the account after the failure";

  q.clock += 3600;
  q.worker->run_cycle();  // a failed row is never tried again, nor told again
  EXPECT_EQ(ops_failed_events(q.shell, 1), (std::vector<std::string>{told}));
}

}  // namespace
}  // namespace astel::test
