// A plain HTTP server of the tests' own on a loopback port, with the routes whose answers a real
// web server would only give by accident: a redirect, no or hostile Content-Type, oversized bodies,
// a stall. Requests on one connection are answered in turn (keep-alive); the request lines received
// are in requests().
#pragma once

#include <string>
#include <vector>

#include "peers/scripted_server.h"

namespace astel::test {

// Bytes that stand for an image (nothing here decodes them).
inline const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "image-bytes";

class ImageServer {
 public:
  ImageServer() : server_(std::nullopt, [](ScriptedConn& c) { serve(c); }) {}

  uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int connections() const { return server_.connections(); }
  // "GET /png HTTP/1.1" for each request, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : server_.lines()) {
      if (line.starts_with("GET ")) out.push_back(line.substr(0, line.size() - 2));
    }
    return out;
  }
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& r : requests()) n += r == "GET " + path + " HTTP/1.1";
    return n;
  }

 private:
  static std::string answer(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static void serve(ScriptedConn& c) {
    for (;;) {
      auto request = c.read_line();
      if (!request) return;
      for (auto h = c.read_line(); h && *h != "\r\n"; h = c.read_line()) {
      }
      std::string path = request->substr(4, request->find(' ', 4) - 4);
      std::string route = path.substr(0, path.find('?'));
      if (route == "/png") {
        c.send(answer("200 OK", "Content-Type: image/png\r\n", kPngBytes));
      } else if (route == "/html") {
        c.send(answer("200 OK", "Content-Type: text/html\r\n", "<p>not an image</p>"));
      } else if (route == "/notype") {
        c.send(answer("200 OK", "", kPngBytes));
      } else if (route == "/charset") {
        c.send(answer("200 OK", "Content-Type: Image/PNG; charset=x\r\n", kPngBytes));
      } else if (route == "/hostile") {
        c.send(answer("200 OK",
                      "Content-Type: image/png\"><meta http-equiv=\"refresh\" content=\"0;url=http://evil.test/\"><x a=\"\r\n",
                      kPngBytes));
      } else if (route == "/control") {
        c.send(answer("200 OK", "Content-Type: image/png\x01\r\n", kPngBytes));
      } else if (route == "/redirect") {
        c.send(answer("302 Found", "Location: /png\r\nContent-Type: image/png\r\n", kPngBytes));
      } else if (route == "/missing") {
        c.send(answer("404 Not Found", "Content-Type: image/png\r\n", kPngBytes));
      } else if (route == "/six") {
        c.send(answer("200 OK", "Content-Type: image/png\r\n", std::string(6 << 20, 'x')));
      } else if (route == "/eleven") {
        c.send(answer("200 OK", "Content-Type: image/png\r\n", std::string(11 << 20, 'x')));
      } else if (route == "/eleven-stream") {  // no Content-Length: only the bytes tell
        c.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n");
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 11; ++i) c.send(chunk);
        c.close();
        return;
      } else if (route == "/stall") {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\n");
        while (c.read_line()) {
        }
        return;
      } else {
        c.send(answer("404 Not Found", "", ""));
      }
    }
  }

  ScriptedServer server_;
};

}  // namespace astel::test
