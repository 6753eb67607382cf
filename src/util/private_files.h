// Folders and files that hold the user's mail, secrets and logs are the user's alone: folders 0700,
// files 0600, whatever the umask. Existing ones made with a wider mode lose group and other access.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace astel {

// Creates dir as 0700 (missing parents with the default mode, as they are not ours), or takes group
// and other access away from an existing folder. Fails when dir cannot be made or is not a folder.
tl::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir);

// Creates file empty as 0600 when it is missing (create), then takes group and other access away.
// Without create a missing file stays missing and is no failure.
tl::expected<void, std::error_code> make_private_file(const std::filesystem::path& file, bool create);

// Writes bytes to file as 0600 (never executable). CreateNew fails with EEXIST when anything is there
// already; Replace truncates an existing file. Neither follows a symbolic link in file's place.
enum class FileWrite { CreateNew, Replace };
tl::expected<void, std::error_code> write_private_file(const std::filesystem::path& file, std::string_view bytes,
                                                       FileWrite mode);
// The same with the mode perms instead of 0600, whatever the umask.
tl::expected<void, std::error_code> write_file_with_mode(const std::filesystem::path& file, std::string_view bytes,
                                                         FileWrite mode, mode_t perms);

// open(2) of file for appending, created as 0600, an existing one narrowed to the owner; -1 and errno on failure.
int open_private_append(const std::filesystem::path& file);

}  // namespace astel
