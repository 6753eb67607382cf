#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace astel {
namespace {

tl::unexpected<std::string> os_error() { return tl::unexpected(std::string(std::strerror(errno))); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

tl::expected<std::string, std::string> read_whole_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return os_error();
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return os_error();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

tl::expected<void, std::string> write_whole_file(const std::string& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return os_error();
  while (!bytes.empty()) {
    ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return os_error();
  return {};
}

}  // namespace astel
