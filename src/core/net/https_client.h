// One HTTPS request with the program's own trust: the certificate chain is checked against the given
// anchors only (never the system's store), the host name against the certificate, and nothing but
// https is spoken. Redirects are not followed: a 3xx answer is returned as it came. The answer's body
// is capped; a larger one aborts the transfer. Blocks for at most the request's two time-outs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/net/tls_settings.h"

namespace astel::net {

struct HttpsRequest {
  std::string url;
  std::vector<std::string> headers;    // "Name: value", each without CR or LF
  std::optional<std::string> post;     // a body makes the request a POST; none: GET
  long connect_timeout_secs = 15;
  long timeout_secs = 30;              // the whole request
  size_t max_body_bytes = 1 << 20;
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

// Fails with libcurl's text (a refused connection, a certificate that does not verify, a time-out,
// a body over the cap), or "header contains a line break" for a header that would add a line of its own.
tl::expected<HttpsResponse, std::string> https_request(const HttpsRequest& request, const TlsSettings& tls);

}  // namespace astel::net
