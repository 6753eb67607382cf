#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "app/data_dir.h"
#include "app/setup.h"
#include "unit/app/fake_shell.h"

namespace astel {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullptr, unsets) environment variables for one scope.
class EnvScope {
 public:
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
    EnvScope env{{"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(data_dir(), fs::path(c.expected));
  }
}

TEST(DataDir, CreatesNothing) {
  auto base = fs::temp_directory_path() / ("astel_dd_" + std::to_string(::getpid()));
  EnvScope env{{"APPDATA", base.c_str()}};
  EXPECT_EQ(data_dir(), base / "astel");
  EXPECT_FALSE(fs::exists(base));
}

TEST(MinimizedFlag, WholeArgumentCaseSensitive) {
  using Args = std::vector<std::string>;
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base = fs::temp_directory_path() / ("astel_setup_" + std::to_string(::getpid()));
    fs::remove_all(base);
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

// Runs setup in the child and exits 0 when check() holds, 1 otherwise.
template <typename Check>
void run_setup_child(const fs::path& appdata, std::vector<std::string> args, Check check) {
  setenv("APPDATA", appdata.c_str(), 1);
  unsetenv("SPDLOG_LEVEL");
  testing::FakeShell shell;
  AppContext ctx;
  ctx.shell = &shell;
  auto r = setup(ctx, args);
  std::exit(check(r, shell) ? 0 : 1);
}

TEST_F(Setup, CreatesTheLogFolderLogsTheStartAndShowsTheWindow) {
  EXPECT_EXIT(run_setup_child(base, {"astel"},
                              [&](const tl::expected<void, std::string>& r, testing::FakeShell& shell) {
                                if (!r) return false;
                                auto logs = base / "astel" / "logs";
                                if (!fs::is_directory(logs)) return false;
                                int files = 0;
                                std::string text;
                                for (auto& e : fs::directory_iterator(logs)) {
                                  ++files;
                                  if (e.path().filename().string().rfind("app.log.", 0) != 0) return false;
                                  text = read_all(e.path());
                                }
                                return files == 1 && text.find("Z  INFO astel_lib: Astel запущен успешно\n") != std::string::npos &&
                                       shell.calls() == std::vector<std::string>{"window_show"};
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Setup, MinimizedKeepsTheWindowHidden) {
  EXPECT_EXIT(run_setup_child(base, {"astel", "--minimized"},
                              [&](const tl::expected<void, std::string>& r, testing::FakeShell& shell) {
                                return r.has_value() && shell.calls().empty();
                              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Setup, LogFolderThatCannotBeMadeIsFatal) {
  fs::create_directories(base);
  std::ofstream(base / "astel") << "a file where the folder should be";
  EXPECT_EXIT(run_setup_child(base, {"astel"},
                              [&](const tl::expected<void, std::string>& r, testing::FakeShell& shell) {
                                return !r && r.error().rfind("Ошибка ввода-вывода: ", 0) == 0 && shell.calls().empty();
                              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace astel
