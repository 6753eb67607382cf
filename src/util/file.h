// Whole-file reads and writes that report the operating system's error, a directory or a failing
// disk included (stream classes hide both).
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel {

// The file's bytes; the error is the errno text.
tl::expected<std::string, std::string> read_whole_file(const std::string& path);
// Creates the file or replaces its contents (mode 0644 before the umask).
tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace astel
