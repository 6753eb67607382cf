// Remote images of a message's sanitised HTML fetched in the back end and put in as data: URLs, so
// the reader's frame never touches the network. Every address is vetted before the request (the
// name resolved and each of its addresses tested) and again for every address the HTTP client
// connects to, so a name that resolves differently the second time is still refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/net/ip_address.h"
#include "core/net/tls_settings.h"
#include "models/error.h"

namespace astel {

// Images tried per call, and the bytes one image and all of a call's images may have.
inline constexpr std::size_t kMaxRemoteImages = 20;
inline constexpr std::size_t kMaxRemoteImageBytes = 10'485'760;

// The http and https values of src="..." and src='...' (attribute names in any case, also as the
// end of longer names), trimmed, without repeats: the double-quoted ones first. Entities are kept.
std::vector<std::string> extract_remote_image_urls(std::string_view html);

// Loopback, private, link-local and unspecified addresses (an IPv4-mapped IPv6 address by its IPv4).
bool is_blocked_ip(const net::IpAddress& address);

// What decides which addresses may be fetched; tests replace the parts.
struct AddressFilter {
  std::function<bool(const net::IpAddress&)> blocked = is_blocked_ip;
  std::function<std::optional<std::vector<net::IpAddress>>(const std::string& host, const std::string& port)> resolve =
      [](const std::string& host, const std::string& port) { return net::resolve_host_addresses(host, port); };
};

enum class AddressVerdict {
  Allowed,
  Refused,     // not http(s), a malformed authority or port, or a blocked address
  Unresolved,  // the name did not resolve (perhaps only for now)
};

// The check of a fetch URL before any request; refusals are logged at DEBUG.
AddressVerdict remote_image_allowed(std::string_view url, const AddressFilter& filter);

// &lt; &gt; &quot; &#39; and then &amp; decoded, the way an attribute value names its URL.
std::string decode_basic_entities(std::string_view text);

// Every src value (either quote kind, any case of the name) that trimmed equals url becomes data_url,
// while budget lasts: each replacement takes data_url's length from it, and the ones it no longer
// covers stay as they were.
std::string replace_image_src(std::string_view text, std::string_view url, std::string_view data_url,
                              std::size_t& budget);

struct InlinedImages {
  std::string html;
  // False when an image was left out for a reason that may pass (no network, a time-out, a name
  // that did not resolve) and none could be put in: the answer is not worth keeping.
  bool settled = true;
};

// The first 20 remote images fetched one after another (each request at most 10 s) and inlined.
// InvalidOp "HTTP-клиент: ..." only when the HTTP client cannot be set up; every other failure
// leaves its image out.
Result<InlinedImages> inline_remote_images(std::string_view html, const net::TlsSettings& tls,
                                           const AddressFilter& filter = {});

// Answers of calls that kept nothing, held in memory for a while so that opening the message again
// does not fetch from dead hosts at once.
class RemoteImageHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kHoldTime = std::chrono::minutes(5);
  static constexpr std::size_t kMaxHeld = 32;

  std::optional<std::string> held(int64_t message_id, Clock::time_point now = Clock::now());
  void hold(int64_t message_id, std::string html, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point until;
    std::string html;
  };
  std::mutex mutex_;
  std::unordered_map<int64_t, Entry> entries_;
};

// The hold of this process.
RemoteImageHold& remote_image_hold();

}  // namespace astel
