// A small HTTP/1.1 server on loopback for the test host: one thread accepts, each connection gets a
// thread of its own, one request per connection (Connection: close).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace astel::testhost {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string query_param(std::string_view name) const;
};

// One open connection, handed to the handler to answer on.
class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // A whole response with Content-Length. extra_headers are "Name: value\r\n" lines.
  bool respond(int status, std::string_view content_type, std::string_view body, std::string_view extra_headers = {});
  // Starts a response without a length (for event streams); then write() pieces until it fails.
  bool start_stream(int status, std::string_view content_type, std::string_view extra_headers = {});
  bool write(std::string_view bytes);

 private:
  int fd_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

class HttpServer {
 public:
  // Binds 127.0.0.1 on a free port. Returns false with errno text in error.
  bool listen(std::string& error);
  std::uint16_t port() const { return port_; }
  // Starts the accepting thread.
  void start(HttpHandler handler);

 private:
  void accept_loop();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  HttpHandler handler_;
};

}  // namespace astel::testhost
