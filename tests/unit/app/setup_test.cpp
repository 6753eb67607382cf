/*
 * Tests start-up code: data_dir's choice of folder from APPDATA, XDG_DATA_HOME and HOME, the
 * --minimized flag, the close rule that decides whether the main window may close, and setup
 * itself. Setup installs the process's log destination, so each setup case runs as a gtest death
 * test. run_setup_child points APPDATA at a temporary folder, runs setup with a recording shell
 * and exits 0 only when the given check passes, so EXPECT_EXIT turns the check into the test's
 * verdict. EnvScope changes environment variables for one scope and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/close_rule.h"
#include "app/data_dir.h"
#include "app/setup.h"
#include "storage/contacts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "storage/settings.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "unit/storage/temp_db.h"
#include "util/log_file.h"

namespace astel {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullptr, unsets) environment variables for one scope.
class EnvScope {
 public:
  // Each old value, or its absence, is saved before the variable is changed, so the destructor can
  // restore the prior state, unset variables included.
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) setenv(name, value, 1); else unsetenv(name);
    }
  }
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The rows fix the order: a non-empty APPDATA wins and an empty one counts as unset; then comes
// XDG_DATA_HOME, then HOME with .local/share, and with all three empty or unset the current
// folder.
TEST(DataDir, FollowsTheEnvironment) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/a", "/x", "/h", "/a/astel"},
      {"", "/x", "/h", "/x/astel"},
      {nullptr, "/x", "/h", "/x/astel"},
      {nullptr, "", "/h", "/h/.local/share/astel"},
      {nullptr, nullptr, "/h", "/h/.local/share/astel"},
      {"", "", "", "."},
      {nullptr, nullptr, nullptr, "."},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's variables are restored before the next case sets
    // its own.
    EnvScope env{{"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(data_dir(), fs::path(c.expected));
  }
}

TEST(DataDir, CreatesNothing) {
  test::TempDir tmp{"astel-dd"};
  const fs::path base = tmp.path / "appdata";
  EnvScope env{{"APPDATA", base.c_str()}};
  EXPECT_EQ(data_dir(), base / "astel");
  // data_dir only computes the path: afterwards neither the APPDATA folder nor the astel folder
  // below it exists.
  EXPECT_FALSE(fs::exists(base));
}

TEST(MinimizedFlag, WholeArgumentCaseSensitive) {
  using Args = std::vector<std::string>;
  // The flag may stand at any position but must equal --minimized exactly, so a change of case, a
  // trailing space, a value suffix or a single dash does not count.
  EXPECT_TRUE(has_minimized_flag(Args{"astel", "--minimized"}));
  EXPECT_TRUE(has_minimized_flag(Args{"--other", "--minimized", "x"}));
  EXPECT_FALSE(has_minimized_flag(Args{}));
  EXPECT_FALSE(has_minimized_flag(Args{"astel"}));
  EXPECT_FALSE(has_minimized_flag(Args{"--Minimized"}));
  EXPECT_FALSE(has_minimized_flag(Args{"--minimized "}));
  EXPECT_FALSE(has_minimized_flag(Args{"--minimized=1"}));
  EXPECT_FALSE(has_minimized_flag(Args{"-minimized"}));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// setup installs the process's log destination once, so each case runs in a fresh child process.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style makes each child re-run the test binary up to this death test instead
    // of only forking, so the child starts with its own fixture, temporary folder and log state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  test::TempDir tmp{"astel-setup"};
  // The appdata folder itself is not created here; setup or the test creates it.
  const fs::path base = tmp.path / "appdata";
};

// Runs setup in the child and exits 0 when check() holds, 1 otherwise.
template <typename Check>
void run_setup_child(const fs::path& appdata, std::vector<std::string> args, Check check) {
  // Only the child's environment changes, and with APPDATA set, data_dir resolves to
  // appdata/astel. The context gets only a shell, and setup opens the database itself, which the
  // close-rule test relies on.
  setenv("APPDATA", appdata.c_str(), 1);
  unsetenv("SPDLOG_LEVEL");
  testing::FakeShell shell;
  AppContext ctx;
  ctx.shell = &shell;
  auto r = setup(ctx, args);
  // The check runs in the child after setup, and std::exit hands its verdict to EXPECT_EXIT, which
  // wants code 0.
  std::exit(check(r, shell) ? 0 : 1);
}

TEST_F(Setup, CreatesTheLogFolderLogsTheStartAndShowsTheWindow) {
  EXPECT_EXIT(run_setup_child(base, {"astel"},
                              [&](const tl::expected<void, std::string>& r, testing::FakeShell& shell) {
                                if (!r) return false;
                                auto logs = base / "astel" / "logs";
                                // Expected layout: base/astel/logs holds exactly one file whose
                                // name starts with app.log. and whose text includes the start
                                // line.
                                if (!fs::is_directory(logs)) return false;
                                int files = 0;
                                std::string text;
                                for (auto& e : fs::directory_iterator(logs)) {
                                  ++files;
                                  if (e.path().filename().string().rfind("app.log.", 0) != 0) return false;
                                  text = read_all(e.path());
                                }
                                // The window is shown after the tray is created, in that order,
                                // and nothing else reaches the shell.
                                return files == 1 && text.find("Z  INFO astel_lib: Astel запущен успешно\n") != std::string::npos &&
                                       shell.calls() == std::vector<std::string>{"tray_create", "window_show"};
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Setup, MinimizedKeepsTheWindowHidden) {
  EXPECT_EXIT(run_setup_child(base, {"astel", "--minimized"},
                              [&](const tl::expected<void, std::string>& r, testing::FakeShell& shell) {
                                // With --minimized the tray is still created, but window_show is
                                // never called.
                                return r.has_value() && shell.calls() == std::vector<std::string>{"tray_create"};
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Setup, LogFolderThatCannotBeMadeIsFatal) {
  fs::create_directories(base);
  // A regular file named astel sits where the data folder must go, so the log folder cannot be
  // created; setup must fail with the I/O error text before touching the shell.
  std::ofstream(base / "astel") << "a file where the folder should be";
  EXPECT_EXIT(run_setup_child(base, {"astel"},
                              [&](const tl::expected<void, std::string>& r, testing::FakeShell& shell) {
                                return !r && r.error().rfind("Ошибка ввода-вывода: ", 0) == 0 && shell.calls().empty();
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Setup, RegistersTheCloseRule) {
  EXPECT_EXIT(run_setup_child(base, {"astel", "--minimized"},
                              [&](const tl::expected<void, std::string>& r, testing::FakeShell& shell) {
                                // Sequence: with no tray the window may close; with a tray and
                                // nothing stored it hides; once minimizeToTray false is stored,
                                // the same rule allows closing.
                                if (!r) return false;
                                shell.set_tray_present(false);
                                bool no_tray = shell.may_close();
                                shell.set_tray_present(true);
                                bool tray_nothing_stored = shell.may_close();
                                // The rule reads the database that set-up opened.
                                auto db = init_database(base / "astel");
                                // The setting is stored through a second connection to the same
                                // file, so the third answer shows the rule reads the database on
                                // each call and not a value taken at set-up.
                                if (!db || !store_settings_json(**db, R"({"minimizeToTray":false})")) return false;
                                return no_tray && !tray_nothing_stored && shell.may_close();
                              }),
              ::testing::ExitedWithCode(0), "");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // Keeps the permission, set-id and sticky bits; a failed stat yields 0, which the test reads as
  // the file being absent.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The cached mail, the logs and the user's OAuth keys are readable by the user alone, whatever the umask,
// also when an earlier version left them with wider modes.
TEST_F(Setup, DataIsTheUsersAlone) {
  // Two rounds: a first start on an empty folder, and a start over files made 0755 and 0644
  // beforehand, which setup must narrow.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing files with wide modes" : "first start");
    fs::remove_all(base);
    auto dir = base / "astel";
    if (existing) {
      fs::create_directories(dir / "logs");
      std::ofstream(dir / "oauth.json") << "{}";
      std::ofstream(dir / "astel.db");
      // The log file is named for the current time, which is the name the one-log-file check below
      // needs setup to reuse.
      std::ofstream(dir / "logs" / log::log_file_name(std::chrono::system_clock::now()));
      for (auto p : {dir, dir / "logs"}) ::chmod(p.c_str(), 0755);
      for (auto p : {dir / "oauth.json", dir / "astel.db", dir / "logs" / log::log_file_name(std::chrono::system_clock::now())})
        ::chmod(p.c_str(), 0644);
    }
    // The modes are read in the child: each death-test child has a folder of its own.
    auto check = [&](const tl::expected<void, std::string>& r, testing::FakeShell&) {
      std::string faults = r ? "" : "setup: " + r.error() + "\n";
      auto expect = [&](const fs::path& p, mode_t want) {
        if (mode_of(p) != want) faults += fmt::format("{}: {:o}, not {:o}\n", p.string(), mode_of(p), want);
      };
      // Folders must be 0700 and every file 0600, despite the umask of 022 set in the child.
      expect(dir, 0700);
      expect(dir / "logs", 0700);
      int logs = 0;
      for (auto& e : fs::directory_iterator(dir / "logs", std::filesystem::directory_options::none)) {
        ++logs;
        expect(e.path(), 0600);
      }
      if (logs != 1) faults += fmt::format("{} log files\n", logs);
      // The database is still open, so its write-ahead log and shared memory are there too.
      for (const char* f : {"astel.db", "astel.db-wal", "astel.db-shm"}) expect(dir / f, 0600);
      // oauth.json must be narrowed to 0600 when it existed; on a first start setup creates none,
      // so mode_of reports 0.
      expect(dir / "oauth.json", existing ? 0600 : 0);
      // Every mismatch goes to stderr so the death test's output shows which paths had which
      // modes; the empty pattern accepts any output.
      std::fputs(faults.c_str(), stderr);
      return faults.empty();
    };
    EXPECT_EXIT(
        {
          ::umask(022);
          run_setup_child(base, {"astel", "--minimized"}, check);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Only an explicitly stored boolean false lets the window close while a tray exists. A string, a
// number, another key, unreadable JSON or no stored settings all hide it, and without a tray
// closing is always allowed.
TEST(CloseRule, WithoutATrayClosingEndsTheProgram) {
  struct Case {
    const char* stored;  // nullptr: no settings stored yet
    bool tray;
    bool may_close;
  } cases[] = {
      {nullptr, false, true},
      {R"({"minimizeToTray":true})", false, true},
      {nullptr, true, false},
      {R"({"minimizeToTray":false})", true, true},
      {R"({"minimizeToTray":true})", true, false},
      {R"({"minimizeToTray":"false"})", true, false},
      {R"({"minimizeToTray":0})", true, false},
      {R"({"theme":"dark"})", true, false},
      {"not json", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "nothing stored") + (c.tray ? ", tray" : ", no tray"));
    test::TempDir dir;
    auto db = test::fresh_db(dir);
    ASSERT_TRUE(db);
    if (c.stored) ASSERT_TRUE(store_settings_json(*db, c.stored));
    EXPECT_EQ(main_window_may_close(db.get(), c.tray), c.may_close);
  }
  // A null database behaves like unreadable settings: the window closes when there is no tray and
  // hides when there is one.
  EXPECT_TRUE(main_window_may_close(nullptr, false));
  EXPECT_FALSE(main_window_may_close(nullptr, true));  // the settings cannot be read: hide
}

// A database left by an earlier run: one account, `messages` cached messages from two senders to the
// account, and `contacts` contacts.
void prepare_database(const fs::path& data, int messages, int contacts) {
  auto db = init_database(data);
  ASSERT_TRUE(db) << db.error();
  // The account address is stored in mixed case, while the messages' recipient is in lower case.
  int64_t account = test::add_account(**db, "Me@Example.org");
  int64_t folder = upsert_folder(**db, account, "INBOX", std::string("inbox")).value();
  auto l = (*db)->lock();
  for (int i = 0; i < messages; ++i) {
    // An odd i sends from one@, an even i from two@, so two messages give two distinct senders.
    l.prepare("INSERT INTO messages (folder_id, uid, from_addr, to_addrs, date_utc) VALUES (?1, ?2, ?3, ?4, 100)")
        .bind(1, folder)
        .bind(2, i + 1)
        .bind(3, i % 2 ? "one@example.ru" : "two@example.ru")
        .bind(4, "me@example.org")
        .run();
  }
  for (int i = 0; i < contacts; ++i) {
    l.prepare("INSERT INTO contacts (email, source, created_at, updated_at) VALUES (?1, 'manual', 1, 1)")
        .bind(1, "kept" + std::to_string(i) + "@example.ru")
        .run();
  }
}

// The rows: with no mail nothing happens. Two messages and an empty book give two contacts and one
// log line, so the account's own address in the To field is not added. A book that already has a
// contact is left as it is, and nothing is logged.
TEST_F(Setup, FillsAnEmptyAddressBookOnceFromStoredMail) {
  struct Case {
    int messages;
    int contacts;
    int64_t contacts_after;
    bool logged;
  } cases[] = {{0, 0, 0, false}, {2, 0, 2, true}, {2, 1, 1, false}};
  for (const auto& c : cases) {
    fs::remove_all(base);
    prepare_database(base / "astel", c.messages, c.contacts);
    EXPECT_EXIT(run_setup_child(base, {"astel", "--minimized"},
                                [&](const tl::expected<void, std::string>& r, testing::FakeShell&) {
                                  if (!r) return false;
                                  std::string text;
                                  for (auto& e : fs::directory_iterator(base / "astel" / "logs")) text += read_all(e.path());
                                  bool line = text.find("INFO astel_lib: Адресная книга заполнена из 2 писем\n") !=
                                              std::string::npos;
                                  // any also rules out every other address-book log line in the
                                  // cases where nothing should be logged.
                                  bool any = text.find("Адресная книга") != std::string::npos;
                                  auto db = Database::open(base / "astel" / "astel.db");
                                  // A database that cannot be opened becomes a failed count, so
                                  // the check returns false.
                                  auto n = db ? count_contacts(**db) : Result<int64_t>(fail(AppError::database("")));
                                  return n && *n == c.contacts_after && line == c.logged && any == c.logged;
                                }),
                ::testing::ExitedWithCode(0), "")
        << c.messages << " messages, " << c.contacts << " contacts";
  }
}

}  // namespace
}  // namespace astel
