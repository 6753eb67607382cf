// Two runs for one account at once: the second answers at once without touching the server. A
// scripted server holds the first run inside its LIST until the second has answered, so the two
// overlap for certain.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "commands/accounts.h"
#include "core/imap/imap_pool.h"
#include "core/session_opener.h"
#include "core/sync.h"
#include "peers/scripted_server.h"
#include "peers/test_ca.h"
#include "storage/database.h"
#include "support/memory_secret_store.h"
#include "support/fake_shell.h"

namespace astel::test {
namespace {

TEST(ConcurrentSync, OnlyOneRunReachesTheServer) {
  TestCa ca;
  std::promise<void> in_list;
  std::promise<void> second_done;
  auto second_answered = second_done.get_future();
  std::atomic<int> lists{0};
  ScriptedServer server(ca.issue(), [&](ScriptedConn& c) {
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

  TempDir dir{"astel-sync-concurrent"};
  auto db = std::move(init_database(dir.path).value());
  MemorySecretStore secrets;
  auto acc = accounts_add_password(
      *db, secrets, {"two@example.test", std::nullopt, "other", "127.0.0.1", server.port(), "127.0.0.1", 465, "pw"});
  ASSERT_TRUE(acc);
  testing::FakeShell shell;
  auto pools =
      std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, net::tls_settings_from_pem(ca.ca_pem())}));
  const SyncServices services{*db, *pools, &shell};

  auto first = std::async(std::launch::async, [&] { return sync_account(services, acc->id); });
  ASSERT_EQ(in_list.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto second = sync_account(services, acc->id);
  second_done.set_value();
  auto first_result = first.get();
  EXPECT_TRUE(second) << second.error().message;
  EXPECT_TRUE(first_result) << first_result.error().message;
  pools.reset();  // closes the pooled session, so the script's connection ends

  int logins = 0;
  for (const auto& line : server.lines()) logins += line.find(" LOGIN ") != std::string::npos;
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(lists.load(), 1);
  EXPECT_EQ(server.connections(), 1);
  const std::string online =
      "emit account:connection_state {\"accountId\":" + std::to_string(acc->id) + ",\"state\":\"online\"}";
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{online, "tooltip Astel", online, "tooltip Astel"}));
}

}  // namespace
}  // namespace astel::test
