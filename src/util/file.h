// Whole-file reads and writes that report the operating system's error, a directory or a failing
// disk included (stream classes hide both).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel {

struct FileReadError {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  std::string text;  // the errno text for Os
};

// The bytes of a regular file of at most max_bytes. A folder, a device or a pipe is refused without
// reading (and without waiting for a writer), as is a file that is or grows larger.
tl::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes);

// Writes all the bytes to an open descriptor, going on after an interruption; false when a write fails.
bool write_all(int fd, std::string_view bytes);

// Writes the bytes to a new file beside path with the mode perms (whatever the umask), flushes it to disk
// and renames it over path, so a failure midway leaves what was at path untouched. The error is the errno text.
tl::expected<void, std::string> replace_whole_file(const std::string& path, std::string_view bytes, mode_t perms);

}  // namespace astel
