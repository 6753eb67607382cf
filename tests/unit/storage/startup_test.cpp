/*
 * Runs the application's setup in a death-test child, with APPDATA pointing at a temporary folder,
 * and judges the outcome inside the child. The verdict comes back as its exit code. Each check
 * looks at the setup result, the AppContext, the fake shell's calls and the text of the logs under
 * APPDATA/astel/logs. The cases are a fresh start that creates and migrates astel.db, a folder
 * standing where the database file should be, and a database upgraded from version 15 whose stored
 * body text must be rebuilt.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/setup.h"
#include "storage/messages.h"
#include "temp_db.h"
#include "support/fake_shell.h"

namespace astel {
namespace {

namespace fs = std::filesystem;

// Joins every file in the folder in directory-iteration order, which is unspecified, so checks
// search the joined text for substrings.
std::string logs_text(const fs::path& logs) {
  std::string text;
  for (auto& e : fs::directory_iterator(logs)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  return text;
}

// setup installs the log destination once per process, so it runs in a child.
template <typename Check>
void run_setup_child(const fs::path& appdata, Check check) {
  // Setup places its data, and so astel.db and logs, under this folder plus "astel".
  setenv("APPDATA", appdata.c_str(), 1);
  // Cleared so that a value inherited from the test run does not reach setup.
  unsetenv("SPDLOG_LEVEL");
  testing::FakeShell shell;
  AppContext ctx;
  ctx.shell = &shell;
  // The second argument is the argument list, holding only the program name.
  auto r = setup(ctx, {"astel"});
  // The child never returns to the test body: exit code 0 means the check passed.
  std::exit(check(r, ctx, shell) ? 0 : 1);
}

TEST(StartupDatabase, OpensAndMigratesUnderTheDataFolder) {
  // The threadsafe style re-runs the test binary for this test alone, so the child starts with a
  // fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  EXPECT_EXIT(run_setup_child(dir.path,
                              [&](const tl::expected<void, std::string>& r, AppContext& ctx, testing::FakeShell&) {
                                std::string text = logs_text(dir.path / "astel" / "logs");
                                // Order checks use find: a missing first line gives npos, the
                                // largest value, so the comparison fails.
                                return r && ctx.db != nullptr && fs::is_regular_file(dir.path / "astel" / "astel.db") &&
                                       text.find("INFO astel_lib::storage::db: Применяем миграцию: V013__contacts (версия 13)") !=
                                           std::string::npos &&
                                       text.find("БД инициализирована успешно") < text.find("Astel запущен успешно");
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(StartupDatabase, FolderInPlaceOfTheFileIsFatalAndLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  // A directory at the database path makes opening fail.
  fs::create_directories(dir.path / "astel" / "astel.db");
  EXPECT_EXIT(run_setup_child(dir.path,
                              [&](const tl::expected<void, std::string>& r, AppContext& ctx, testing::FakeShell& shell) {
                                // On failure setup must leave ctx.db null and make no shell calls.
                                if (r || ctx.db != nullptr || !shell.calls().empty()) return false;
                                const std::string fatal = "Не удалось инициализировать базу данных: ";
                                // rfind at position 0 is a prefix test; the rest of the message is
                                // the cause.
                                if (r.error().rfind(fatal, 0) != 0) return false;
                                std::string cause = r.error().substr(fatal.size());
                                std::string text = logs_text(dir.path / "astel" / "logs");
                                // The same cause must appear verbatim in the ERROR log line, and
                                // the startup success line must never be logged.
                                return !cause.empty() &&
                                       text.find("ERROR astel_lib: Ошибка инициализации БД: " + cause + "\n") !=
                                           std::string::npos &&
                                       text.find("Astel запущен успешно") == std::string::npos;
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(StartupDatabase, BodiesListedByAMigrationGetTheirTextAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const fs::path data = dir.path / "astel";
  fs::create_directories(data);
  // At version 15 the body's text_plain runs two words together, while the HTML has them in
  // separate cells; init_database then applies the later migrations.
  ASSERT_TRUE(test::upgraded_from(data, 15,
                                  "INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at)"
                                  " VALUES ('a@x', 'p', 'password', 'k', 0);"
                                  "INSERT INTO folders (account_id, name) VALUES (1, 'INBOX');"
                                  "INSERT INTO messages (id, folder_id, uid) VALUES (1, 1, 1);"
                                  "INSERT INTO message_bodies (message_id, text_plain, html_sanitized)"
                                  " VALUES (1, 'ЦенаСкидка', '<td>Цена</td><td>Скидка</td>');"));
  EXPECT_EXIT(run_setup_child(dir.path,
                              [&](const tl::expected<void, std::string>& r, AppContext& ctx, testing::FakeShell&) {
                                if (!r || ctx.db == nullptr) return false;
                                // Both the lookup and the optional row must be present before the
                                // text is compared: setup must have rebuilt it with a space
                                // between the words and logged one rewritten body.
                                auto body = get_message_body(*ctx.db, 1);
                                std::string text = logs_text(data / "logs");
                                return body && *body && (*body)->text_plain == "Цена Скидка" &&
                                       text.find("Текст писем для поиска обновлён: 1 писем") < text.find("Astel запущен успешно");
                              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace astel
