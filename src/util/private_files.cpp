/*
 * Creates owner-only folders and files, or strips group and other access from existing ones, and
 * reports failures as errno-based error codes. Each function works through an open descriptor, so
 * narrow and fchmod change the object that was opened rather than whatever the path names
 * afterwards.
 */
#include "util/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace astel {
namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// Reads errno at call time, so it must directly follow the failed call, before anything else can
// overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Narrowing is kept best-effort: a file we may not chmod is not ours to guard.
void narrow(int fd) {
  struct stat st {};
  // Masking with 07777 drops the file-type bits of st_mode; for example 0755 becomes 0700, and a
  // file already at 0600 is left untouched.
  if (::fstat(fd, &st) == 0 && (st.st_mode & kOthers) != 0) (void)::fchmod(fd, st.st_mode & ~kOthers & 07777);
}

}  // namespace

tl::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return tl::unexpected(ec);
  }
  // EEXIST is accepted, so an existing folder or a file in its place both pass here; the open
  // below tells them apart.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(last_error());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());  // ENOTDIR for a file in its place
  narrow(fd);
  ::close(fd);
  return {};
}

tl::expected<void, std::error_code> make_private_file(const std::filesystem::path& file, bool create) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return {};
    return tl::unexpected(last_error());
  }
  narrow(fd);
  ::close(fd);
  return {};
}

tl::expected<void, std::error_code> write_private_file(const std::filesystem::path& file, std::string_view bytes,
                                                       FileWrite mode) {
  return write_file_with_mode(file, bytes, mode, 0600);
}

tl::expected<void, std::error_code> write_file_with_mode(const std::filesystem::path& file, std::string_view bytes,
                                                         FileWrite mode, mode_t perms) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mode == FileWrite::CreateNew ? O_EXCL : O_TRUNC);
  int fd = ::open(file.c_str(), flags, perms & 0600);  // no wider than the owner's until the mode is set
  if (fd < 0) return tl::unexpected(last_error());
  std::error_code failed;
  // fchmod ignores the umask, so perms 0644 ends as exactly 0644 even though the file was opened
  // with 0600.
  if (::fchmod(fd, perms) != 0) failed = last_error();
  while (!failed && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 would make this loop spin forever, so it counts as an I/O error.
      failed = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // A close error is reported only when writing went well, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && !failed) failed = last_error();
  if (failed) return tl::unexpected(failed);
  return {};
}

int open_private_append(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) narrow(fd);
  return fd;
}

}  // namespace astel
