/*
 * Builds a throwaway desktop under a fresh temporary directory and points HOME and the XDG
 * variables into it. make() writes a user-dirs.dirs that names the download folder, a recorder
 * shell script, a .desktop entry that runs the script, and a mimeapps.list that makes the script
 * the default for three types. desktop_env() builds all of this once, and the namespace-scope
 * initialiser calls it during static initialisation. recorded_handler_call() polls for the file
 * the script leaves behind and returns its lines.
 */
#include "integration/reading/desktop_env.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <stdlib.h>

namespace astel::test {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so callers can write nested paths without preparing
// them.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

DesktopEnv make() {
  // mkdtemp needs the trailing six X's and rewrites them in place, which is why it gets the
  // string's own buffer.
  std::string pattern = (fs::temp_directory_path() / "astel-desktop-XXXXXX").string();
  DesktopEnv env;
  env.root = ::mkdtemp(pattern.data());
  // Must match the folder that user-dirs.dirs names under HOME.
  env.downloads = env.root / "home" / "Загрузки";
  env.record = env.root / "record.txt";
  env.umask = env.root / "umask.txt";
  ::setenv("HOME", (env.root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (env.root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (env.root / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
  fs::create_directories(env.root / "home");
  write(env.root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");

  fs::path script = env.root / "recorder.sh";
  // The script writes record.part and then renames it with mv, so the poller never reads a
  // half-written record; the umask file is written before the rename.
  write(script, "#!/bin/sh\numask > '" + env.umask.string() + "'\nprintf '%s\\n' \"$#\" \"$@\" > '" +
                    env.record.string() + ".part'\nmv '" +
                    env.record.string() + ".part' '" + env.record.string() + "'\n");
  // Owner read, write and execute only, which is enough for the Exec line to start it.
  fs::permissions(script, fs::perms::owner_all);
  const char* types[] = {"application/pdf", "text/plain", "application/octet-stream"};
  std::string mime_list, defaults = "[Default Applications]\n";
  // For example, mime_list ends up as "application/pdf;text/plain;application/octet-stream;", with
  // one Default Applications line per type.
  for (const char* t : types) {
    mime_list += std::string(t) + ";";
    defaults += std::string(t) + "=astel-recorder.desktop\n";
  }
  write(env.root / "data" / "applications" / "astel-recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + script.string() +
            " %f\nMimeType=" + mime_list + "\n");
  write(env.root / "config" / "mimeapps.list", defaults);
  static const fs::path* to_remove = new fs::path(env.root);  // outlives every static destructor
  // atexit takes a plain function pointer, so the lambda captures nothing and reaches the path
  // through the static pointer.
  std::atexit([] {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during exit.
    fs::remove_all(*to_remove, ec);
  });
  return env;
}

// Made before any test runs, so GLib's first look at the environment sees it.
const bool made = [] {
  desktop_env();
  return true;
}();

}  // namespace

const DesktopEnv& desktop_env() {
  // A function-local static, so the desktop is built once even when several threads ask for it.
  static const DesktopEnv env = make();
  return env;
}

std::optional<std::vector<std::string>> recorded_handler_call() {
  // Uses a steady clock, so changes to the wall clock cannot stretch or cut the ten-second wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The record exists only after the script's mv, so its contents are complete once it appears.
  while (!fs::exists(desktop_env().record)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(desktop_env().record);
  std::vector<std::string> lines;
  // The first line is the argument count and each later line is one argument.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace astel::test
