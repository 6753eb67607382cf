// Where the program keeps astel.db, logs/, attachments/ and oauth.json.
#pragma once

#include <filesystem>

namespace astel {

// $APPDATA/astel when APPDATA is set and not empty, else $XDG_DATA_HOME/astel, else
// $HOME/.local/share/astel; "." when none is available. Reads the environment on every call, creates nothing.
std::filesystem::path data_dir();

}  // namespace astel
