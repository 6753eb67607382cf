// A scripted TLS (or plain) server on a free loopback port, for faults a real server will not
// produce: a bare "+" continuation, a BYE greeting, a connection dropped mid-answer, garbage.
//
//   ScriptedServer srv(ca.issue(), [](ScriptedConn& c) {
//     c.send("* OK hi\r\n");
//     auto line = c.read_line();      // "a1 LOGIN ...\r\n", or nullopt when the client hung up
//     c.send("a1 OK done\r\n");
//   });
//
// Connections are served one after another on the server's own thread; every line the client
// sent is recorded in lines().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peers/test_ca.h"

namespace astel::test {

class ScriptedConn {
 public:
  void send(std::string_view data);
  // One line with its CR LF; nullopt when the client closed the connection.
  std::optional<std::string> read_line();
  // Exactly n bytes (a literal); nullopt on close.
  std::optional<std::string> read_bytes(std::size_t n);
  // One whole command: its line, and for each literal it announces ("{n}" answered with
  // `continuation` first, "{n+}" not) the bytes and the line that follows. Recorded in lines() as
  // one entry, exactly as sent; nullopt when the client closed the connection.
  std::optional<std::string> read_command(std::string_view continuation = "+ go on\r\n");
  // Server side of STARTTLS: the TLS handshake on this connection now (server made with starttls).
  bool start_tls();
  void close();

 private:
  friend class ScriptedServer;
  struct Impl;
  Impl* impl_ = nullptr;
};

class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedConn&)>;
  // With a certificate: TLS from the first byte, or, with starttls, plain until the script calls
  // ScriptedConn::start_tls(); with std::nullopt: plain TCP.
  ScriptedServer(std::optional<ServerCert> cert, Script script, bool starttls = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> lines() const;
  int connections() const { return connections_.load(); }

 private:
  void run();
  std::optional<ServerCert> cert_;
  Script script_;
  bool starttls_ = false;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
  friend class ScriptedConn;
};

}  // namespace astel::test
