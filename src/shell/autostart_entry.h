// The XDG autostart entry that starts the program with the desktop session.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace astel {

// $XDG_CONFIG_HOME/autostart/astel.desktop, or ~/.config/autostart/astel.desktop.
std::filesystem::path autostart_entry_path();

// The Exec value for program and arguments by the Desktop Entry rules: every argument in double quotes
// with ", `, $ and \ escaped, then the string-value escape of \ and %% for a literal percent.
// Fails for an argument with a control character, which an Exec line cannot carry.
tl::expected<std::string, std::string> desktop_exec_value(const std::vector<std::string>& argv);

// The whole file for the program at exe, started with --minimized.
tl::expected<std::string, std::string> autostart_entry_text(const std::string& exe);

// Whether the text of an entry file leaves it enabled (Hidden=true or X-GNOME-Autostart-enabled=false
// switch it off).
bool autostart_entry_enabled(std::string_view text);

// Reads, writes (atomically) and removes the entry file.
tl::expected<bool, std::string> autostart_is_enabled_at(const std::filesystem::path& file);
tl::expected<void, std::string> autostart_set_at(const std::filesystem::path& file, bool enabled,
                                                 const std::string& exe);

}  // namespace astel
