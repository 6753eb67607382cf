/*
 * Converts between IP address forms and resolves names with a wait the caller controls. The lookup
 * runs getaddrinfo on a detached thread and shares its result through a Lookup held by both sides.
 * The caller waits on the condition variable until a result, the wait's end, or a cancel request.
 * A lookup that outlives its caller finishes on its own and frees Lookup.
 */
#include "core/net/ip_address.h"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace astel::net {

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // INET6_ADDRSTRLEN bounds every valid literal, so longer text is rejected before copying; the
  // copy gives inet_pton a NUL-terminated string.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  // v6 is set before the second try, so only an IPv6 match returns it true.
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string ip_to_string(const IpAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address, socklen_t length) {
  IpAddress a;
  // The length is checked before reading, so a short buffer is never read as a whole sockaddr_in.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return a;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCancelSlice = std::chrono::milliseconds(200);

NetError failure(NetError::Kind kind, std::string text) { return NetError{kind, std::move(text), 0}; }

NetResult<std::vector<SocketAddress>> getaddrinfo_all(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME) {
    // AI_ADDRCONFIG hides loopback-only families on hosts without other addresses; try without.
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  if (rc != 0) {
    // errno is saved at once, before any other call can change it.
    const int e = errno;
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"
                                        : std::string(gai_strerror(rc));
    return tl::unexpected(failure(NetError::Kind::Resolve, "failed to lookup address information: " + text));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Entries longer than sockaddr_storage are skipped, since they would not fit.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(list);
  if (out.empty()) return tl::unexpected(failure(NetError::Kind::Resolve, "could not resolve to any addresses"));
  return out;
}

// Shared between the caller and the lookup thread, which may outlive the call.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<NetResult<std::vector<SocketAddress>>> result;
};

NetResult<std::vector<SocketAddress>> lookup_within(const std::string& host, const std::string& service,
                                                    const WaitControl& wait) {
  if (host.find('\0') != std::string::npos || service.find('\0') != std::string::npos)
    return tl::unexpected(failure(NetError::Kind::Resolve, "failed to lookup address information: invalid name"));
  std::optional<Clock::time_point> end = wait.deadline;
  // The wait ends at the earlier of deadline and now plus stall limit: a deadline 5 s away with a
  // 2 s stall limit ends in 2 s.
  if (wait.stall_limit && (!end || Clock::now() + *wait.stall_limit < *end)) end = Clock::now() + *wait.stall_limit;

  // Shared ownership keeps Lookup alive for the thread after the caller has returned.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service] {
    auto r = getaddrinfo_all(host, service);
    std::lock_guard lock(lookup->mutex);
    lookup->result = std::move(r);
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mutex);
  for (;;) {
    // A finished result wins over a cancel or a timeout noticed in the same pass.
    if (lookup->result) return std::move(*lookup->result);
    if (wait.cancelled && wait.cancelled()) return tl::unexpected(failure(NetError::Kind::Cancelled, "operation cancelled"));
    const auto now = Clock::now();
    if (end && now >= *end)
      return tl::unexpected(failure(NetError::Kind::Timeout, "timed out: the name lookup gave no answer"));
    auto until = Clock::time_point::max();
    if (end) until = *end;
    // With a cancel hook, each wait lasts at most 200 ms so the hook is asked again.
    if (wait.cancelled && now + kCancelSlice < until) until = now + kCancelSlice;
    if (until == Clock::time_point::max()) {
      // Only with neither an end nor a cancel hook does this wait until the lookup answers.
      lookup->done_cv.wait(lock, [&] { return lookup->result.has_value(); });
    } else {
      lookup->done_cv.wait_until(lock, until, [&] { return lookup->result.has_value(); });
    }
  }
}

}  // namespace

NetResult<std::vector<SocketAddress>> resolve_addresses(const std::string& host, uint16_t port,
                                                        const WaitControl& wait) {
  return lookup_within(host, std::to_string(port), wait);
}

std::optional<std::vector<IpAddress>> resolve_host_addresses(const std::string& host, const std::string& port,
                                                             std::chrono::milliseconds limit) {
  // No cancel hook, so the wait ends only at the limit or with the result.
  auto found = lookup_within(host, port, WaitControl{Clock::now() + limit, {}});
  if (!found) return std::nullopt;
  std::vector<IpAddress> out;
  for (const auto& a : *found)
    if (auto ip = ip_from_sockaddr(a.get(), a.length)) out.push_back(*ip);
  return out;
}

}  // namespace astel::net
