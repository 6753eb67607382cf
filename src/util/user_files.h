// The program narrows its own umask to 077, so that what it and WebKit's processes make in the data
// folder is the user's alone. The umask the user started it with is kept for what leaves that folder:
// the programs it starts (a link's browser, an attachment's viewer) and the files and folders the user
// saves where they chose.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

namespace astel {

// Keeps the process's umask as the user's and sets 077. Only the first call keeps; call it at start,
// before any thread. Later calls narrow again (after restore_user_umask).
void narrow_umask_keeping_users();

// The kept umask; before narrow_umask_keeping_users, the process's current one.
mode_t user_umask();

// Gives the calling process the kept umask again (a started program between fork and exec, where this
// is async-signal-safe; the program itself while a file dialog is open); nothing before
// narrow_umask_keeping_users.
void restore_user_umask();

// 0666 and 0777 less the user's umask: a file (never executable) and a folder the user saves.
inline mode_t user_file_mode() { return 0666 & ~user_umask(); }
inline mode_t user_dir_mode() { return 0777 & ~user_umask(); }

// Creates dir and its missing parents, each one it makes with user_dir_mode(); those already there
// keep theirs. Fails when a level cannot be made or dir is not a folder.
tl::expected<void, std::error_code> make_user_dirs(const std::filesystem::path& dir);

}  // namespace astel
