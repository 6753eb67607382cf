// IP addresses: literals, the addresses of a socket, and the name lookup of every connection,
// which gives up when the caller's wait ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "core/net/wait.h"

namespace astel::net {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first 4
  bool operator==(const IpAddress&) const = default;
};

// A dotted IPv4 address (four decimal parts) or an IPv6 address (without brackets); none otherwise.
std::optional<IpAddress> parse_ip_literal(std::string_view text);
std::string ip_to_string(const IpAddress& address);
// The address of an AF_INET or AF_INET6 socket address; none for any other family.
std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address, socklen_t length);

// One address of a name, as a socket connects to it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Every address the system resolver gives for host and port (TCP), in its order. The lookup runs
// on a thread of its own, so a resolver that does not answer holds the caller only as long as
// `wait` allows: until its deadline or its stall limit from now, whichever comes first, or until
// its cancel hook says stop (asked about every 200 ms); the lookup then ends on its own.
// Failures: Resolve with the resolver's text ("could not resolve to any addresses" for an empty
// answer), Timeout, Cancelled.
NetResult<std::vector<SocketAddress>> resolve_addresses(const std::string& host, uint16_t port,
                                                        const WaitControl& wait);

// The same for the address filter of remote images: none when the resolution fails or has not
// finished within `limit`.
std::optional<std::vector<IpAddress>> resolve_host_addresses(const std::string& host, const std::string& port,
                                                             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace astel::net
