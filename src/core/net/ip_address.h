// IP addresses as the address filter of remote images sees them: literals, the addresses of a
// socket, and a name resolution that gives up after a deadline.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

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

// Every address the system resolver gives for host and port (TCP), in its order; none when the
// resolution fails or has not finished within the deadline (the lookup then ends on its own thread).
std::optional<std::vector<IpAddress>> resolve_host_addresses(const std::string& host, const std::string& port,
                                                             std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace astel::net
