// GETs over http and https from one libcurl handle, its connections reused from one request to the
// next. Every address is offered to may_connect before a socket is opened, so a name that resolves
// differently at connect time than when it was checked cannot reach a refused address. No proxy is
// used (the environment's proxy variables are ignored: behind a proxy the filter would see only the
// proxy), redirects are not followed (a 3xx is an answer), certificates are checked against the given
// anchors only. Each request takes at most timeout_secs from connecting to the last body byte.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/net/ip_address.h"
#include "core/net/tls_settings.h"

namespace astel::net {

struct HttpFetchOptions {
  long timeout_secs = 10;
  std::size_t max_body_bytes = 1 << 20;  // checked against Content-Length first, then while receiving
  std::function<bool(const IpAddress&)> may_connect;  // required
};

struct HttpAnswer {
  long status = 0;
  std::optional<std::string> content_type;  // the header's value as sent, without the line end
  std::string body;
};

enum class HttpFetchFailure {
  Refused,   // every address was refused by may_connect
  TooLarge,  // the body is over max_body_bytes
  BadUrl,    // a URL libcurl cannot parse, or another scheme than http and https
  Failed,    // the connection, TLS, the time limit, or the transfer broke
};

class HttpFetcher {
 public:
  // None when libcurl cannot make a handle.
  static std::unique_ptr<HttpFetcher> create(HttpFetchOptions options, const TlsSettings& tls);
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  tl::expected<HttpAnswer, HttpFetchFailure> get(const std::string& url);

  struct State;

 private:
  explicit HttpFetcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace astel::net
