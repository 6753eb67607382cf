// A synchronised account on the binary's Dovecot, the change commands and the queue worker on a
// clock the test moves.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/changes.h"
#include "core/sync/op_queue.h"
#include "integration/sync/sync_fixture.h"

namespace astel::test {

// One op_queue row as rows() reads it; last_error is empty when the column is NULL.
struct OpRow {
  std::string status;
  int64_t attempts = 0;
  int64_t next_attempt = 0;
  std::optional<std::string> last_error;
};

class ChangesTest : public SyncTest {
 protected:
  // The worker is built after SyncTest::SetUp, since it uses the database and pools set up there.
  void SetUp() override {
    SyncTest::SetUp();
    worker.emplace(make_worker(*pools));
  }
  // Zero delay, and the clock lambda reads the fixture's clock through this on each call, so
  // assigning clock moves the worker's time.
  OpQueueWorker make_worker(PoolRegistry& pool_registry) {
    return OpQueueWorker(OpQueueServices{db.get(), &pool_registry, &shell, std::chrono::milliseconds(0),
                                         [this] { return clock; }});
  }
  void cycle() { worker->run_cycle(); }

  int64_t message_id(const std::string& folder, int64_t uid) {
    auto id = folder_id(folder);
    return scalar("SELECT id FROM messages WHERE folder_id = " + std::to_string(id) + " AND uid = " + std::to_string(uid));
  }
  int64_t queued() { return scalar("SELECT COUNT(*) FROM op_queue"); }
  std::vector<OpRow> rows() {
    std::vector<OpRow> out;
    (void)db->with([&](Connection& c) {
      auto st = c.prepare("SELECT status, attempts, next_attempt, last_error FROM op_queue ORDER BY id");
      while (st.step()) out.push_back({st.text(0), st.i64(1), st.i64(2), st.opt_text(3)});
    });
    return out;
  }
  // The connection states the worker reported, in order, as "accountId:state".
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell.events()) {
      if (name != "account:connection_state") continue;
      auto j = nlohmann::json::parse(payload);
      out.push_back(std::to_string(j["accountId"].get<int64_t>()) + ":" + j["state"].get<std::string>());
    }
    return out;
  }
  // n copies of "account:state", to compare with states().
  std::vector<std::string> states_of(int64_t account, const std::string& state, size_t n) {
    return std::vector<std::string>(n, std::to_string(account) + ":" + state);
  }

  // What the worker's clock returns; only the test changes it.
  int64_t clock = 1'900'000'000;
  // optional so SetUp can emplace it once the base fixture is ready.
  std::optional<OpQueueWorker> worker;
};

}  // namespace astel::test
