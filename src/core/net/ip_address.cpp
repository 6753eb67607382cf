#include "core/net/ip_address.h"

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
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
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

// Shared between the caller and the lookup thread, which may outlive the call.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::vector<IpAddress>> result;
};

std::optional<std::vector<IpAddress>> getaddrinfo_all(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return std::nullopt;
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (auto a = ip_from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

std::optional<std::vector<IpAddress>> resolve_host_addresses(const std::string& host, const std::string& port,
                                                             std::chrono::milliseconds deadline) {
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) return std::nullopt;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    auto r = getaddrinfo_all(host, port);
    std::lock_guard lock(lookup->mutex);
    lookup->result = std::move(r);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_for(lock, deadline, [&] { return lookup->done; })) return std::nullopt;
  return std::move(lookup->result);
}

}  // namespace astel::net
