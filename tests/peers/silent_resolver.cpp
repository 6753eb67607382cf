/*
 * Runs a test body inside new mount and network namespaces where /etc/resolv.conf is bind-mounted
 * over by a file naming a UDP socket on the namespace's loopback that nobody reads, so lookups
 * stall. All setup happens on a thread of its own because unshare changes only the calling thread,
 * and the caller waits in join until body and teardown are done.
 */
#include "peers/silent_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace astel::test {
namespace {

bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// A UDP socket on 127.0.0.1:53 that nobody reads from: queries sit in its buffer unanswered.
int silent_dns_socket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

bool run_with_silent_resolver(const std::function<void()>& body) {
  bool ran = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return;
    // Making / recursively private keeps the bind mount below from reaching the host's mount
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopback_up()) return;
    const int dns = silent_dns_socket();
    if (dns < 0) return;
    char path[] = "/tmp/astel-resolv-XXXXXX";
    const int fd = ::mkstemp(path);
    // timeout:30 with attempts:1 makes one unanswered query wait 30 s before the resolver gives
    // up.
    const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    const bool written = fd >= 0 && ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
    if (fd >= 0) ::close(fd);
    if (written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0) {
      ran = true;
      body();
      ::umount2("/etc/resolv.conf", MNT_DETACH);
    }
    ::unlink(path);
    ::close(dns);  // a lookup still waiting now meets a closed port and ends
  }).join();
  return ran;
}

}  // namespace astel::test
