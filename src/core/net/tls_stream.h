// A blocking, buffered TCP stream with optional TLS (OpenSSL 3).
//
// Use:
//   implicit TLS (IMAPS, SMTPS):  auto s = Stream::connect_tls(host, port, settings);
//                                 the TLS handshake runs on the first read or write (or handshake()).
//   STARTTLS (SMTP on 587):       auto s = Stream::connect_plain(host, port);
//                                 s->read_line(...) / s->write(...) / s->flush() for the plain dialogue,
//                                 then s->start_tls(host, settings) (handshake done when it returns),
//                                 then the same read/write calls go through TLS.
//                                 start_tls refuses when plain bytes are still buffered (a server may
//                                 not slip plain text in front of the handshake).
//
// Verification: chain against the settings' anchors and the server name (DNS name or IP literal);
// TLS 1.2 and 1.3 only; SNI for DNS names. There is no way to turn it off.
//
// Waiting: every blocking wait (connect, handshake, read, write) goes through poll(). By default
// there is no limit. set_wait() installs an absolute deadline, a limit on time without progress
// (each wait for the socket may last that long; bytes moving start a new one, so a transfer that
// keeps streaming never runs out), a floor under the reading speed (counted from the first byte
// read after set_wait() or restart_progress(), in windows) and/or a cancel hook asked about every
// 200 ms while waiting. They end the wait with Timeout, Stalled (both limits) or Cancelled.
// TCP keepalive (kKeepIdle, kKeepInterval, kKeepCount) notices a dead peer in about a minute.
// SIGPIPE is ignored for the process once the first stream is made.
//
// A Stream is used by one thread at a time; it cannot be copied.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/net/tls_settings.h"
#include "core/net/wait.h"

namespace astel::net {

// Keepalive probes start after kKeepIdle of silence and are sent every kKeepInterval; after
// kKeepCount unanswered ones the connection fails (30 + 3 * 10 s: about a minute).
inline constexpr int kKeepIdleSecs = 30;
inline constexpr int kKeepIntervalSecs = 10;
inline constexpr int kKeepCount = 3;

// Is `host` an IPv4 or IPv6 address literal?
bool is_ip_literal(std::string_view host);
// A DNS name as a TLS server name accepts it (letters, digits, '-', '_', dots; label rules).
bool is_valid_dns_name(std::string_view host);

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Resolves (resolve_addresses, under `wait`), connects (addresses in resolver order, first
  // success wins), enables TCP keepalive. `wait` also applies to the connect (its stall limit to
  // the lookup and to each address) and stays installed on the stream.
  static NetResult<std::unique_ptr<Stream>> connect_plain(const std::string& host, uint16_t port,
                                                          WaitControl wait = {});
  // connect_plain, then prepares TLS for `host` (handshake deferred to the first I/O).
  // A host that is neither a DNS name nor an IP literal fails with TlsConfig
  // "неверное имя сервера: invalid dns name" before anything is connected.
  static NetResult<std::unique_ptr<Stream>> connect_tls(const std::string& host, uint16_t port,
                                                        const TlsSettings& settings,
                                                        WaitControl wait = {});

  // Upgrades a plain stream to TLS and runs the handshake.
  NetResult<void> start_tls(const std::string& host, const TlsSettings& settings);
  // Runs the pending handshake now (no-op when done or plain).
  NetResult<void> handshake();
  bool is_tls() const;

  void set_wait(WaitControl wait);
  const WaitControl& wait() const;
  // The speed floor counts afresh from the next byte read (a new response begins).
  void restart_progress();

  // Reads through the next "\n" (kept in the result). A line longer than max_len fails with
  // TooLong; the peer closing before a "\n" fails with Closed.
  NetResult<std::string> read_line(std::size_t max_len);
  // Appends exactly n bytes to out (read in pieces, so memory grows only as data arrives).
  NetResult<void> read_exact(std::size_t n, std::string& out);
  // Up to n bytes, from the buffer first; 0 means the peer closed the connection.
  NetResult<std::size_t> read_some(char* buf, std::size_t n);

  // Buffered; sent when the buffer grows past 16 KiB or on flush().
  NetResult<void> write(std::string_view data);
  NetResult<void> flush();

  // Sends close_notify (best effort) and closes the socket. Also done by the destructor
  // (without close_notify).
  void close();

 private:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace astel::net
