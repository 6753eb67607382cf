// Two runs for one account at once: the second answers at once without touching the server. A
// scripted server holds the first run inside its LIST until the second has answered, so the two
// overlap for certain.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "core/sync/sync.h"
#include "support/fake_shell.h"
#include "support/scripted_account.h"

namespace astel::test {
namespace {

TEST(ConcurrentSync, OnlyOneRunReachesTheServer) {
  std::promise<void> in_list;
  std::promise<void> second_done;
  auto second_answered = second_done.get_future();
  std::atomic<int> lists{0};
  ScriptedAccount s([&](ScriptedConn& c) {
    c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
    while (auto line = c.read_line()) {
      std::istringstream in(*line);
      std::string tag, cmd;
      in >> tag >> cmd;
      if (cmd == "LIST") {
        if (lists++ == 0) {
          in_list.set_value();
          // A second run that got past the lock would be waiting for its own connection now.
          second_answered.wait_for(std::chrono::seconds(10));
        }
        c.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n" + tag + " OK\r\n");
      } else if (cmd == "SELECT") {
        c.send("* 0 EXISTS\r\n* OK [UIDVALIDITY 3] v\r\n" + tag + " OK [READ-WRITE] s\r\n");
      } else if (cmd == "LOGOUT") {
        c.send("* BYE\r\n" + tag + " OK\r\n");
        return;
      } else {
        c.send(tag + " OK done\r\n");
      }
    }
  });

  testing::FakeShell shell;
  const SyncServices services{*s.db, *s.pools, &shell};

  auto first = std::async(std::launch::async, [&] { return sync_account(services, s.account_id); });
  ASSERT_EQ(in_list.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto second = sync_account(services, s.account_id);
  second_done.set_value();
  auto first_result = first.get();
  EXPECT_TRUE(second) << second.error().message;
  EXPECT_TRUE(first_result) << first_result.error().message;
  s.pools.reset();  // closes the pooled session, so the script's connection ends

  int logins = 0;
  for (const auto& line : s.server.lines()) logins += line.find(" LOGIN ") != std::string::npos;
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(lists.load(), 1);
  EXPECT_EQ(s.server.connections(), 1);
  const std::string online =
      "emit account:connection_state {\"accountId\":" + std::to_string(s.account_id) + ",\"state\":\"online\"}";
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{online, "tooltip Astel", online, "tooltip Astel"}));
}

}  // namespace
}  // namespace astel::test
