/*
 * Makes HTTP GETs through one libcurl handle kept in State. create sets every option once and
 * registers three callbacks, each handed the State pointer. The callbacks write the answer and the
 * refused and too_large flags into State. get clears those fields, runs the transfer, and maps
 * libcurl's code and the flags to an HttpFetchFailure, so results never carry over between
 * requests.
 */
#include "core/net/http_fetcher.h"

#include <charconv>
#include <mutex>

#include <curl/curl.h>
#include <sys/socket.h>

#include "util/ascii.h"

namespace astel::net {

// The callbacks reach this through libcurl's user pointers, so it must stay at one address while
// the handle lives.
struct HttpFetcher::State {
  HttpFetchOptions options;
  std::string anchors_pem;
  CURL* curl = nullptr;
  // Per request.
  HttpAnswer answer;
  // Set by open_socket when it turns an address down; used to tell Refused from Failed.
  bool refused = false;
  // Set by the header or body callback; checked before libcurl's code, which only reports an
  // aborted write.
  bool too_large = false;
};

namespace {

curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* st = static_cast<HttpFetcher::State*>(user);
  auto ip = ip_from_sockaddr(&address->addr, address->addrlen);
  // Sockets for other purposes than a connection are refused too, as are addresses of unknown
  // families.
  if (purpose != CURLSOCKTYPE_IPCXN || !ip || !st->options.may_connect(*ip)) {
    st->refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of processes started later by exec.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HttpFetcher::State*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  // Headers of a 1xx answer arrive before the final ones, so a status line resets content_type.
  if (line.starts_with("HTTP/")) {  // a new answer (after a 1xx): forget the earlier one's headers
    st->answer.content_type.reset();
    return n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending the headers, pass through unchanged.
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_blanks(line.substr(colon + 1));
  if (ascii_iequals(name, "content-type")) {
    st->answer.content_type = std::string(value);
  } else if (ascii_iequals(name, "content-length")) {
    unsigned long long length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A value that is not a number is ignored, leaving the body check to enforce the cap; one too
    // large for unsigned long long counts as too large.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > st->options.max_body_bytes)) {
      st->too_large = true;
      return 0;  // aborts before the body
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HttpFetcher::State*>(user);
  size_t n = size * count;
  // Checked before appending, so the body never grows past max_body_bytes.
  if (st->answer.body.size() + n > st->options.max_body_bytes) {
    st->too_large = true;
    return 0;  // aborts the transfer
  }
  st->answer.body.append(data, n);
  return n;
}

}  // namespace

HttpFetcher::HttpFetcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpFetcher::~HttpFetcher() {
  if (state_ && state_->curl) curl_easy_cleanup(state_->curl);
}

std::unique_ptr<HttpFetcher> HttpFetcher::create(HttpFetchOptions options, const TlsSettings& tls) {
  static std::once_flag init;
  // curl_global_init runs once per process, before the first handle is made.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto st = std::make_unique<State>();
  st->options = std::move(options);
  st->anchors_pem = tls.anchors_pem;
  st->curl = curl_easy_init();
  if (!st->curl) return nullptr;

  CURL* c = st->curl;
  curl_blob roots{};
  roots.data = st->anchors_pem.data();
  roots.len = st->anchors_pem.size();
  // CURL_BLOB_COPY makes libcurl keep its own copy of the anchors.
  roots.flags = CURL_BLOB_COPY;
  bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&  // "" also overrides the environment
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT, st->options.timeout_secs) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(st->options.max_body_bytes)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, st.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, st.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, st.get()) == CURLE_OK;
  if (!ok) {
    // Nothing else would free the handle here, since no HttpFetcher is made to own it.
    curl_easy_cleanup(c);
    return nullptr;
  }
  return std::unique_ptr<HttpFetcher>(new HttpFetcher(std::move(st)));
}

tl::expected<HttpAnswer, HttpFetchFailure> HttpFetcher::get(const std::string& url) {
  State& st = *state_;
  st.answer = {};
  st.refused = false;
  st.too_large = false;
  // c_str would cut a URL at an embedded NUL, so such a URL counts as BadUrl.
  if (url.find('\0') != std::string::npos ||
      curl_easy_setopt(st.curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return tl::unexpected(HttpFetchFailure::BadUrl);
  }
  CURLcode rc = curl_easy_perform(st.curl);
  // too_large comes first, since an abort from a callback otherwise surfaces as a plain error and
  // would map to Failed.
  if (st.too_large || rc == CURLE_FILESIZE_EXCEEDED) return tl::unexpected(HttpFetchFailure::TooLarge);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return tl::unexpected(HttpFetchFailure::BadUrl);
  if (rc != CURLE_OK) {
    // Refused only when some address was turned down and libcurl then reports no connection.
    return tl::unexpected(st.refused && rc == CURLE_COULDNT_CONNECT ? HttpFetchFailure::Refused : HttpFetchFailure::Failed);
  }
  curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &st.answer.status);
  // The answer is moved out; the next get clears State's copy anyway.
  return std::move(st.answer);
}

}  // namespace astel::net
