// The interface files carried in the binary, served by both hosts from memory.
#pragma once

#include <optional>
#include <string_view>

namespace astel {

// Sent with every served file: the policy of the page's own meta element, which the interface build
// writes (with the hash of the message frame's script). Nothing is allowed when the page has none.
std::string_view content_security_policy();

struct Asset {
  std::string_view content_type;
  std::string_view body;  // decompressed; lives for the process
};

// The file at a request path ("/" and "" mean "/index.html"; a query or fragment is ignored).
// Absent for any other path, including ones with "..".
std::optional<Asset> find_asset(std::string_view path);

}  // namespace astel
