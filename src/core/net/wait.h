// The failure type of the network layer and the limits a caller puts on its waits, shared by
// the stream and the name lookup.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace astel::net {

struct NetError {
  enum class Kind {
    Resolve,    // the resolver failed or gave no address
    Connect,    // every address refused or failed
    TlsConfig,  // settings, server name or TLS object could not be built
    Tls,        // handshake, certificate or record failure
    Io,         // socket failure after connecting
    Closed,     // the peer closed the connection while we needed more
    Timeout,    // the deadline passed
    Stalled,    // nothing moved for the stall limit
    Cancelled,  // the cancel hook said stop
    TooLong,    // a line exceeded the caller's cap
    State,      // the call does not fit the stream's state (e.g. start_tls twice)
  };
  Kind kind;
  std::string text;  // human-readable, suitable for an error message
  int os_error = 0;  // errno where one applies
};

template <typename T>
using NetResult = tl::expected<T, NetError>;

// A floor under the speed of what is read: once bytes have begun to come, fewer than `bytes` in a
// `window` counts as stalled. A stall limit alone lets a peer that sends one byte now and then
// hold a read for ever.
struct ProgressFloor {
  std::size_t bytes;
  std::chrono::milliseconds window;
};

struct WaitControl {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no absolute end
  std::function<bool()> cancelled;                                // none: never cancelled
  std::optional<std::chrono::milliseconds> stall_limit = std::nullopt;  // none: no limit without progress
  std::optional<ProgressFloor> floor = std::nullopt;                    // none: any speed will do
};

}  // namespace astel::net
