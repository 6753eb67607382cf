/*
 * Wraps raw POSIX calls so that each failure keeps its errno text. Fd closes its descriptor on
 * every return path. read_regular_file checks the type and size through fstat before reading, and
 * replace_whole_file writes a private temporary file, syncs it, renames it over the target and
 * then syncs the directory.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace astel {
namespace {

std::string errno_text() { return std::strerror(errno); }

// Owns a descriptor; a value of -1 means there is nothing to close, and replace_whole_file uses
// this to take over closing.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

tl::unexpected<FileReadError> read_failure(FileReadError::Kind kind, std::string text = {}) {
  return tl::unexpected(FileReadError{kind, std::move(text)});
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

tl::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return read_failure(FileReadError::Kind::Os, errno_text());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return read_failure(FileReadError::Kind::Os, errno_text());
  if (!S_ISREG(st.st_mode)) return read_failure(FileReadError::Kind::NotRegular);
  // The limit is checked here and again for each chunk, because the file may grow between fstat
  // and the reads.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return read_failure(FileReadError::Kind::TooLarge);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failure(FileReadError::Kind::Os, errno_text());
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return read_failure(FileReadError::Kind::TooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
}

tl::expected<void, std::string> replace_whole_file(const std::string& path, std::string_view bytes, mode_t perms) {
  static std::atomic<unsigned> counter{0};
  // The process id and a per-process counter give each call its own name; with O_EXCL, an existing
  // file of that name makes the open fail instead of being overwritten.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // The file is created readable and writable only by the owner while it is incomplete; fchmod
  // then sets the full perms, which the umask does not affect.
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms & 0600)};
  if (f.fd < 0) return tl::unexpected(errno_text());
  auto fail = [&]() -> tl::expected<void, std::string> {
    // errno is read before unlink, which may overwrite it.
    std::string why = errno_text();
    ::unlink(tmp.c_str());
    return tl::unexpected(why);
  };
  if (::fchmod(f.fd, perms) != 0 || !write_all(f.fd, bytes) || ::fsync(f.fd) != 0) return fail();
  int fd = f.fd;
  // The descriptor is cleared before closing so the destructor does not close it again and so
  // close's own failure is reported.
  f.fd = -1;
  if (::close(fd) != 0) return fail();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.fd >= 0) {
    ::fsync(d.fd);  // the rename itself reaches the disk
  }
  return {};
}

}  // namespace astel
