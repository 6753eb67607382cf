/*
 * Tests the event helpers through FakeShell: each emit_* helper sends a fixed event name with an
 * exact JSON payload, and a failed delivery is logged only for connection state and handed back
 * only by emit_mail_sync. Event names and the shell pointer are checked before anything is sent.
 */
#include <gtest/gtest.h>

#include "events/events.h"
#include "support/fake_shell.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(EventsTest, PayloadsAreExact) {
  testing::FakeShell shell;
  // The account id of -1 is passed through unchanged.
  emit_connection_state(&shell, 7, kStateOffline);
  emit_connection_state(&shell, -1, kStateReauth);
  ASSERT_TRUE(emit_mail_sync(&shell, 12));
  emit_outbox_status(&shell, 5, "sent", std::nullopt, false);
  emit_outbox_status(&shell, 6, "failed", std::string("SMTP: 550 \xff"), true);
  emit_outbox_queued(&shell, 8, "Connection error: Connection refused (os error 111)", 1767225600);
  emit_tray_check(&shell);
  emit_tray_compose(&shell);
  emit_ops_failed(&shell, 4, 31, "delete", "IMAP: No Response: \xff");
  emit_ops_failed(&shell, 4, std::nullopt, "flag", "нет целевой папки");
  // An invalid byte in error text comes out as a replacement character, so the payload stays valid
  // UTF-8; unset optional values appear as null, tray events carry a bare null, and retryAt
  // appears only for a queued status.
  EXPECT_EQ(shell.events(), (Events{
                              {"account:connection_state", R"({"accountId":7,"state":"offline"})"},
                              {"account:connection_state", R"({"accountId":-1,"state":"reauth"})"},
                              {"mail:sync", "12"},
                              {"outbox:status", R"({"id":5,"status":"sent","error":null,"appendFailed":false})"},
                              {"outbox:status",
                               "{\"id\":6,\"status\":\"failed\",\"error\":\"SMTP: 550 \xEF\xBF\xBD\",\"appendFailed\":true}"},
                              {"outbox:status",
                               R"j({"id":8,"status":"queued","error":"Connection error: Connection refused (os error 111)","appendFailed":false,"retryAt":1767225600})j"},
                              {"tray:check", "null"},
                              {"tray:compose", "null"},
                              {"ops:failed",
                               "{\"accountId\":4,\"messageId\":31,\"kind\":\"delete\",\"error\":\"IMAP: No Response: \xEF\xBF\xBD\"}"},
                              {"ops:failed", R"({"accountId":4,"messageId":null,"kind":"flag","error":"нет целевой папки"})"},
                          }));
}

TEST(EventsTest, FailedDeliveryIsLoggedOnlyForConnectionState) {
  // Capturing from info level would catch any info or warning from the other helpers; exactly one
  // line is expected.
  auto logs = testing::capture_logs("info");
  testing::FakeShell shell;
  shell.fail_emits("окно закрыто");
  emit_connection_state(&shell, 3, kStateOnline);
  emit_outbox_status(&shell, 1, "sent", std::nullopt, false);
  emit_tray_check(&shell);
  emit_ops_failed(&shell, 3, 1, "move", "нет целевой папки");
  // emit_mail_sync is the only helper here that hands the failure back to its caller.
  auto sync = emit_mail_sync(&shell, 3);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error(), "окно закрыто");
  auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].module, "astel_lib::events");
  EXPECT_EQ(lines[0].message, "Не удалось отправить событие account:connection_state: окно закрыто");
}

TEST(EventsTest, NamesAreCheckedBeforeSending) {
  testing::FakeShell shell;
  for (auto name : {kEventMailSync, kEventConnectionState, kEventOutboxStatus, kEventTrayCheck, kEventTrayCompose,
                    kEventOpsFailed}) {
    EXPECT_TRUE(is_valid_event_name(name)) << name;
  }
  // A bad or empty name, or a null shell, fails without delivering anything.
  EXPECT_FALSE(emit_event(&shell, "bad name", "null"));
  EXPECT_FALSE(emit_event(&shell, "", "null"));
  EXPECT_FALSE(emit_event(nullptr, "tray:check", "null"));
  EXPECT_TRUE(shell.events().empty());
  emit_connection_state(nullptr, 1, kStateOnline);  // no window: logged, nothing thrown
}

}  // namespace
}  // namespace astel
