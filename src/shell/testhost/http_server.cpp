/*
 * Serves the test host over plain HTTP/1.1 on a loopback port the kernel picks. listen() binds the
 * socket and learns the port, and start() hands the handler to a detached accept thread. Each
 * accepted connection gets its own detached thread, which reads one request with read_request,
 * passes it to the handler with an HttpConnection to answer on, and then closes the socket. Every
 * response head says Connection: close, so no connection carries a second request.
 */
#include "shell/testhost/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "util/ascii.h"
#include "util/log.h"

namespace astel::testhost {

namespace {

// Most bytes read while looking for the blank line that ends the head.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;  // attachments travel base64 inside compose_send

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    // Any other status goes out with the reason phrase "Status".
    default: return "Status";
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct ParseFailure {
  int status;
  std::string text;
};

// Reads one request; a failure carries the status to answer with (0: the peer went away).
std::optional<ParseFailure> read_request(int fd, HttpRequest& req) {
  std::string buf;
  std::size_t head_end = std::string::npos;
  char chunk[16 * 1024];
  // The limit is checked only after a chunk of up to 16 KiB is appended, so a head is refused once
  // the buffer passes 64 KiB without a terminator.
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Also reached when the 30-second receive timeout set by the connection thread runs out: a
    // timed-out or closed peer gets no answer.
    if (n <= 0) return ParseFailure{0, {}};
    buf.append(chunk, static_cast<std::size_t>(n));
    head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos && buf.size() > kMaxHead) return ParseFailure{431, "request head too large"};
  }
  std::string_view head(buf.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // "GET /events?x=1 HTTP/1.1" gives method GET, target "/events?x=1", path "/events" and query
  // "x=1".
  auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0)
    return ParseFailure{400, "bad request line"};
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    auto line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseFailure{400, "bad header line"};
    // Header names are lower-cased and values trimmed; a repeated header keeps its last value.
    req.headers[ascii_lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    pos = e + 2;
  }
  // Any Transfer-Encoding header is refused, whatever its value.
  if (req.headers.count("transfer-encoding")) return ParseFailure{501, "chunked bodies are not supported"};

  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const auto& v = it->second;
    // At most 12 digits keeps stoull far from overflow; the 256 MiB cap is then checked on the
    // number.
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos)
      return ParseFailure{400, "bad Content-Length"};
    length = std::stoull(v);
    if (length > kMaxBody) return ParseFailure{413, "request body too large"};
  } else if (req.method == "POST") {
    return ParseFailure{411, "Content-Length required"};
  }
  // Bytes that arrived with the head are the start of the body; anything past Content-Length is
  // dropped.
  req.body = buf.substr(head_end + 4);
  if (req.body.size() > length) req.body.resize(length);
  while (req.body.size() < length) {
    // Asks for no more than the bytes still missing, so nothing past the body is taken from the
    // socket.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - req.body.size()), 0);
    if (n <= 0) return ParseFailure{0, {}};
    req.body.append(chunk, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Invalid or truncated escapes are kept literally: "a%20b+c%zz" decodes to "a b c%zz".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex_value(s[i + 1]) >= 0 && ascii_hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(ascii_hex_value(s[i + 1]) * 16 + ascii_hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string HttpRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  // Splits the query on '&' and returns the first pair whose name matches exactly; the name is
  // compared undecoded. An absent name and a name with no '=' both give an empty string, as "flag"
  // does in "a=1&flag".
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

bool HttpConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; short sends loop, and
    // EINTR retries.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::respond(int status, std::string_view content_type, std::string_view body,
                             std::string_view extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n";
  // Each extra header must end with CRLF, because the blank line follows at once.
  head += extra_headers;
  head += "\r\n";
  return write(head) && write(body);
}

bool HttpConnection::start_stream(int status, std::string_view content_type, std::string_view extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  // No Content-Length is sent: the stream ends when the connection closes, and the frames go out
  // later through write.
  head += "Cache-Control: no-store\r\nConnection: close\r\n";
  head += extra_headers;
  head += "\r\n";
  return write(head);
}

bool HttpServer::listen(std::string& error) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads it back into port_.
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    error = std::strerror(errno);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void HttpServer::start(HttpHandler handler) {
  handler_ = std::move(handler);
  // The accept thread captures this and runs until poll fails, so the server must stay alive for
  // as long as it runs.
  std::thread([this] { accept_loop(); }).detach();
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // Waits with no timeout; EINTR retries, and any other poll error ends the accept loop for
    // good.
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      log::module("astel_lib::testhost").error("poll: {}", std::strerror(errno));
      return;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (c < 0) continue;
    std::thread([this, c] {
      // A client that stops sending does not hold its thread for ever.
      timeval tv{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      HttpRequest req;
      HttpConnection conn(c);
      if (auto fail = read_request(c, req)) {
        // Status 0 means the peer is gone or timed out, so nothing is written.
        if (fail->status != 0) conn.respond(fail->status, "text/plain; charset=utf-8", fail->text);
      } else {
        handler_(req, conn);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }).detach();
  }
}

}  // namespace astel::testhost
