// A desktop of the tests' own for this binary, set up before GLib reads the environment: HOME,
// the XDG folders (its download folder is HOME/Загрузки) and a default handler for every type
// the tests open, a script that records the umask and the arguments it was started with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace astel::test {

struct DesktopEnv {
  std::filesystem::path root;
  std::filesystem::path downloads;  // the desktop's download folder
  std::filesystem::path record;     // the handler writes its argument count, then each argument, one a line
  std::filesystem::path umask;      // and before that the umask it was started with
};

const DesktopEnv& desktop_env();

// The lines the handler recorded, waiting up to 10 s for them; none when it never ran.
std::optional<std::vector<std::string>> recorded_handler_call();

}  // namespace astel::test
