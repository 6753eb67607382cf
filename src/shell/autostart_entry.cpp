/*
 * Builds, reads and writes the XDG autostart entry. autostart_entry_text quotes the program path
 * and --minimized through desktop_exec_value; autostart_set_at writes that text to a temporary
 * sibling and renames it over the entry, or deletes the entry to disable. autostart_is_enabled_at
 * reads the file back and lets autostart_entry_enabled decide from the keys of its [Desktop Entry]
 * group. Filesystem calls use error_code overloads, so every failure comes back as error text
 * instead of an exception.
 */
#include "shell/autostart_entry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace astel {

namespace fs = std::filesystem;

fs::path autostart_entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // An empty or relative XDG_CONFIG_HOME is ignored; without a usable HOME the base is ./.config.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : ".") / ".config";
  }
  return base / "autostart" / "astel.desktop";
}

tl::expected<std::string, std::string> desktop_exec_value(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    std::string quoted = "\"";
    for (unsigned char c : arg) {
      if (c < 0x20 || c == 0x7f) return tl::unexpected("в пути программы есть управляющий символ: " + arg);
      // Example: the argument a\b is quoted as "a\\b", and the string escape below doubles each
      // backslash again, giving "a\\\\b"; /opt/50%/x ends up as "/opt/50%%/x".
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += static_cast<char>(c);
    }
    quoted += '"';
    // Arguments are joined with single spaces.
    if (!out.empty()) out += ' ';
    // String-value escaping comes on top of the quoting: a backslash is written twice, % as %%.
    for (char c : quoted) {
      if (c == '\\') out += "\\\\";
      else if (c == '%') out += "%%";
      else out += c;
    }
  }
  return out;
}

tl::expected<std::string, std::string> autostart_entry_text(const std::string& exe) {
  auto exec = desktop_exec_value({exe, "--minimized"});
  if (!exec) return tl::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Astel\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_enabled(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  bool in_main = false;
  while (std::getline(in, line)) {
    // Strips the carriage return of files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Each group header switches the state, so only keys of [Desktop Entry] count; lines before
      // any header are skipped because in_main starts false.
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // Empty text, or text with neither disabling key, counts as enabled.
  return true;
}

tl::expected<bool, std::string> autostart_is_enabled_at(const fs::path& file) {
  std::error_code ec;
  // A missing file means disabled, not an error; only a failed existence check is reported.
  if (!fs::exists(file, ec)) {
    if (ec) return tl::unexpected(ec.message());
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return tl::unexpected("не удалось прочитать " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  return autostart_entry_enabled(text.str());
}

tl::expected<void, std::string> autostart_set_at(const fs::path& file, bool enabled, const std::string& exe) {
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist leaves ec clear, so disabling twice succeeds.
    fs::remove(file, ec);
    if (ec) return tl::unexpected(ec.message());
    return {};
  }
  auto text = autostart_entry_text(exe);
  if (!text) return tl::unexpected(text.error());
  fs::create_directories(file.parent_path(), ec);
  if (ec) return tl::unexpected(ec.message());
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    out.flush();
    if (!out) return tl::unexpected("не удалось записать " + tmp.string());
  }
  // The temporary file sits in the same folder, so the rename swaps the entry in one step and a
  // reader sees the old or the new text, never a half-written one.
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return tl::unexpected("не удалось записать " + file.string());
  }
  return {};
}

}  // namespace astel
