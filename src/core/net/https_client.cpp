/*
 * Makes one HTTPS request on a fresh libcurl handle and frees it on return. Headers are checked
 * and built into a list, trust is limited to the given anchors, and the body is collected into the
 * response up to max_body_bytes.
 */
#include "core/net/https_client.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace astel::net {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string* body;
  size_t cap;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Returning fewer bytes than given makes libcurl end the transfer with an error.
  if (sink->body->size() + n > sink->cap) return 0;  // aborts the transfer
  sink->body->append(data, n);
  return n;
}

}  // namespace

tl::expected<HttpsResponse, std::string> https_request(const HttpsRequest& request, const TlsSettings& tls) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return tl::unexpected(std::string("curl_easy_init failed"));

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& h : request.headers) {
    // The NUL is included because c_str would cut the header at it.
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return tl::unexpected(std::string("header contains a line break"));
    }
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return tl::unexpected(std::string("curl_slist_append failed"));
    (void)headers.release();
    headers.reset(next);
  }

  curl_blob roots{};
  roots.data = const_cast<char*>(tls.anchors_pem.data());
  roots.len = tls.anchors_pem.size();
  // CURL_BLOB_COPY makes libcurl copy the anchors when the option is set.
  roots.flags = CURL_BLOB_COPY;

  HttpsResponse response;
  Sink sink{&response.body, request.max_body_bytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_secs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_secs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post->c_str());
    // An explicit size sends the body in full even when it holds NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.post->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Any failure, including the body cap, returns libcurl's text for the code.
  if (rc != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace astel::net
