// The tray's tooltip and count, its menu and handlers, the window commands and shell_open_url's checks,
// on a database and the recording shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray_menu.h"
#include "commands/window.h"
#include "core/sync/tray.h"
#include "storage/folders.h"
#include "support/fake_shell.h"
#include "unit/storage/temp_db.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

// A count of zero or below gives the bare name. Otherwise the Russian noun form follows the
// count's ending: 1 and 21 take "письмо"; 2, 22 and 104 take "письма"; 5 and every count ending in
// 11 to 14, such as 112, take "писем", even though 112 ends in 2.
TEST(TrayTooltip, RussianPluralByCount) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "Astel"},
      {-3, "Astel"},
      {1, "Astel — 1 непрочитанное письмо"},
      {21, "Astel — 21 непрочитанное письмо"},
      {2, "Astel — 2 непрочитанных письма"},
      {22, "Astel — 22 непрочитанных письма"},
      {104, "Astel — 104 непрочитанных письма"},
      {5, "Astel — 5 непрочитанных писем"},
      {11, "Astel — 11 непрочитанных писем"},
      {12, "Astel — 12 непрочитанных писем"},
      {14, "Astel — 14 непрочитанных писем"},
      {111, "Astel — 111 непрочитанных писем"},
      {112, "Astel — 112 непрочитанных писем"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip_text(c.n), c.text) << c.n;
}

// Each test gets a fresh database in its own temporary directory and a FakeShell that records
// every call made to it.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
  }
  int64_t add_account(const std::string& email) { return test::add_account(*db, email); }
  // Inserts rows straight into messages, so a test can leave flags absent or set snoozed_until.
  void add_message(int64_t folder, int64_t uid, std::optional<std::string> flags, std::optional<int64_t> snoozed = {}) {
    auto l = db->lock();
    l.prepare("INSERT INTO messages (folder_id, uid, flags, snoozed_until) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, folder)
        .bind(2, uid)
        .bind(3, flags)
        .bind(4, snoozed)
        .run();
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  testing::FakeShell shell;
};

// Three messages count: uids 1 and 2 in a's inbox (no flags, and flagged but not seen) and uid 1
// in b's inbox, whose snoozed_until does not exclude it; the seen message and the one in Sent do
// not count, and 3 takes the "письма" form.
TEST_F(Tray, CountsUnreadInboxMailOfEveryAccount) {
  int64_t a = add_account("a@example.test"), b = add_account("b@example.test");
  int64_t a_inbox = *upsert_folder(*db, a, "INBOX", "inbox");
  int64_t b_inbox = *upsert_folder(*db, b, "INBOX", "inbox");
  int64_t a_sent = *upsert_folder(*db, a, "Sent", "sent");
  add_message(a_inbox, 1, std::nullopt);               // unread: no flags
  add_message(a_inbox, 2, R"(["flagged"])");           // unread
  add_message(a_inbox, 3, R"(["seen"])");              // read
  add_message(b_inbox, 1, "[]", 4102444800);           // unread, snoozed: counts
  add_message(a_sent, 1, std::nullopt);                // not in an inbox
  tray_refresh_unread(*db, &shell);
  EXPECT_EQ(shell.recorded()["trayTooltip"], "Astel — 3 непрочитанных письма");
  // The same count writes the same text again.
  tray_refresh_unread(*db, &shell);
  auto calls = shell.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "tooltip Astel — 3 непрочитанных письма"), 2);
}

// When the count query fails, the tooltip keeps its previous text and the failure produces exactly
// one debug line whose message begins with a fixed prefix followed by the error.
TEST_F(Tray, AFailedCountKeepsTheTextAndLogsAtDebug) {
  shell.set_tray_tooltip("Astel — 2 непрочитанных письма");
  db->lock().exec("DROP TABLE messages_fts; DROP TABLE messages");
  // Captured at trace so that a debug line would be seen, and the level assertion shows the
  // failure is not logged as a warning.
  auto logs = testing::capture_logs("trace");
  tray_refresh_unread(*db, &shell);
  EXPECT_EQ(shell.recorded()["trayTooltip"], "Astel — 2 непрочитанных письма");
  auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].module, "astel_lib::core::tray");
  EXPECT_TRUE(lines[0].message.starts_with("Трей: не удалось посчитать непрочитанные: ")) << lines[0].message;
}

// The menu has four entries around a separator with an empty id and label. Open only shows the
// window; compose and check show it and then emit their event with a null payload; quit exits with
// code 0; an unknown id and the separator's empty id do nothing, yet choosing them still succeeds.
// Activating the icon itself shows the window.
TEST_F(Tray, MenuEntriesAndWhatEachDoes) {
  build_tray(shell);
  std::vector<std::pair<std::string, std::string>> menu;
  for (const auto& e : shell.tray_menu()) menu.emplace_back(e.id, e.label);
  EXPECT_EQ(menu, (std::vector<std::pair<std::string, std::string>>{{"tray_open", "Открыть Astel"},
                                                                     {"tray_compose", "Написать письмо"},
                                                                     {"tray_check", "Проверить почту"},
                                                                     {"", ""},
                                                                     {"tray_quit", "Выход"}}));
  const struct {
    const char* id;
    std::vector<std::string> calls;
  } cases[] = {
      {"tray_open", {"window_show"}},
      {"tray_compose", {"window_show", "emit tray:compose null"}},
      {"tray_check", {"window_show", "emit tray:check null"}},
      {"tray_quit", {"exit 0"}},
      {"tray_other", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Clearing the recorded calls before each choice leaves only that entry's calls to compare.
    shell.clear();
    ASSERT_TRUE(shell.choose_tray_entry(c.id));
    EXPECT_EQ(shell.calls(), c.calls) << c.id;
  }
  shell.clear();
  ASSERT_TRUE(shell.activate_tray());
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"window_show"});
}

// When the icon cannot be created, no tray is present and a single warning is logged, with the
// shell's reason appended after the colon.
TEST_F(Tray, ATrayThatCannotBeBuiltIsLoggedAndLeftOut) {
  shell.fail_tray_create("нет StatusNotifierWatcher");
  auto logs = testing::capture_logs("info");
  build_tray(shell);
  EXPECT_FALSE(shell.tray_present());
  auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message, "Не удалось создать иконку в трее: нет StatusNotifierWatcher");
}

TEST(ShellOpenUrl, OnlyPlainWebLinksReachTheBrowserAsTheyCame) {
  const std::string long_tail(4095 - 8, 'a');
  const struct {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://example.test/a?b=c", true},
      {"HTTP://Example.test/Path", true},  // handed over in the letter case the page sent
      {"HtTpS://x", true},
      {"http://", true},
      {"https://" + long_tail, true},        // 4095 bytes
      {"https://" + long_tail + "a", false},  // 4096 bytes
      {"http:/", false},
      {"", false},
      {"ftp://example.test/", false},
      {"mailto:a@example.test", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://example.test", false},
      {"https://example.test/a b", false},
      {"https://example.test/\r", false},
      {"https://example.test/\nX", false},
      {std::string("https://example.test/\0x", 24), false},
  };
  for (const auto& c : cases) {
    // A fresh shell per case, so openedUrls holds only this case's call.
    testing::FakeShell shell;
    auto r = shell_open_url(&shell, c.url);
    auto opened = shell.recorded()["openedUrls"];
    if (c.opens) {
      EXPECT_TRUE(r) << c.url;
      ASSERT_EQ(opened.size(), 1u) << c.url;
      EXPECT_EQ(opened[0], c.url);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().code, "BAD_URL");
      EXPECT_EQ(r.error().message, "Недопустимая ссылка");
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
}

// With the close rule false, win_close records close_hidden instead of close; once the rule is
// true, it records close. Two toggles record maximize and then unmaximize, autostart_set(true)
// makes autostart_is_enabled report true, and a null shell makes win_close fail.
TEST(WindowCommands, CloseFollowsTheCloseRuleAndOtherCommandsReachTheWindow) {
  testing::FakeShell shell;
  shell.set_tray_present(true);
  bool may_close = false;
  shell.set_close_rule([&] { return may_close; });
  ASSERT_TRUE(win_minimize(&shell));
  ASSERT_TRUE(win_toggle_maximize(&shell));
  ASSERT_TRUE(win_toggle_maximize(&shell));
  ASSERT_TRUE(win_start_drag(&shell));
  ASSERT_TRUE(win_close(&shell));
  may_close = true;
  ASSERT_TRUE(win_close(&shell));
  EXPECT_EQ(shell.recorded()["windowCalls"].dump(),
            R"(["minimize","maximize","unmaximize","start_drag","close_hidden","close"])");
  ASSERT_TRUE(autostart_set(&shell, true));
  EXPECT_EQ(autostart_is_enabled(&shell), true);
  EXPECT_FALSE(win_close(nullptr));
}

}  // namespace
}  // namespace astel
