// A fresh folder for one test, removed with everything in it afterwards. Its name is made by
// mkdtemp, so tests running at the same time (other binaries, other worktrees) never share one.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace astel::test {

struct TempDir {
  // Under $TMPDIR, or /tmp: prefix followed by six random characters.
  explicit TempDir(std::string_view prefix = "astel-test") : path(make(prefix)) {}
  ~TempDir() {
    // A test may have taken its own rights away (a read-only data folder): give them back first.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return (path / name).string(); }

  const std::filesystem::path path;

 private:
  static std::filesystem::path make(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    return templ;
  }
};

}  // namespace astel::test
