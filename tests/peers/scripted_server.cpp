#include "peers/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/ssl.h>

namespace astel::test {

// Per-connection state, living on the server thread's stack only while the script runs; buf holds
// bytes received but not yet handed out, and ctx lets start_tls make a session later.
struct ScriptedConn::Impl {
  ScriptedServer* server;
  int fd;
  SSL* ssl;
  std::string buf;
  bool closed = false;
  SSL_CTX* ctx = nullptr;

  // Once close() has run, reads report end of stream without touching the socket, which is already
  // shut down.
  int raw_read(char* p, int n) {
    if (closed) return 0;
    return ssl ? SSL_read(ssl, p, n) : static_cast<int>(::recv(fd, p, n, 0));
  }
  // Returns the first complete line with its '\n'; a trailing fragment with no newline stays in
  // buf and is lost when the peer closes, which yields nullopt.
  std::optional<std::string> next_line() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return line;
      }
      if (!more()) return std::nullopt;
    }
  }
  void record(const std::string& line) {
    std::lock_guard lock(server->mu_);
    server->lines_.push_back(line);
  }
  // A receive timeout (10 s, set in run) or an error gives r below zero and ends reading just as a
  // close does.
  bool more() {
    char tmp[16384];
    int r = raw_read(tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, r);
    return true;
  }
};

void ScriptedConn::send(std::string_view data) {
  if (impl_->closed) return;
  while (!data.empty()) {
    int r = impl_->ssl ? SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size()))
                       : static_cast<int>(::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL));
    // A failed or zero-length write abandons the rest of data without reporting it.
    if (r <= 0) return;
    data.remove_prefix(r);
  }
}

std::optional<std::string> ScriptedConn::read_line() {
  auto line = impl_->next_line();
  if (line) impl_->record(*line);
  return line;
}

// Example: 'a1 APPEND x {5}\r\n' yields count "5", sends the continuation, reads 5 bytes, then
// loops to read the line after them; with '{5+}' the continuation is skipped.
std::optional<std::string> ScriptedConn::read_command(std::string_view continuation) {
  std::string command;
  for (;;) {
    auto line = impl_->next_line();
    if (!line) return std::nullopt;
    command += *line;
    // "{n}\r\n" or "{n+}\r\n" at the end announces n bytes of literal data.
    const auto open = line->rfind('{');
    if (open == std::string::npos || !line->ends_with("}\r\n")) break;
    // The text between '{' and the final '}\r\n'; size - open - 4 drops the brace and the three
    // closing bytes.
    std::string count = line->substr(open + 1, line->size() - open - 4);
    const bool synchronising = !count.ends_with('+');
    if (!synchronising) count.pop_back();
    // A brace group that is not a plain number ends the command here as ordinary text.
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) break;
    if (synchronising) send(continuation);
    auto data = read_bytes(std::stoul(count));
    if (!data) return std::nullopt;
    command += *data;
  }
  impl_->record(command);
  return command;
}

std::optional<std::string> ScriptedConn::read_bytes(std::size_t n) {
  while (impl_->buf.size() < n)
    if (!impl_->more()) return std::nullopt;
  std::string out = impl_->buf.substr(0, n);
  impl_->buf.erase(0, n);
  return out;
}

// Only one handshake per connection, and only when the server was given a certificate; it uses the
// context run() built.
bool ScriptedConn::start_tls() {
  if (impl_->ssl || !impl_->server->cert_) return false;
  if (!impl_->ctx) return false;
  impl_->ssl = SSL_new(impl_->ctx);
  SSL_set_fd(impl_->ssl, impl_->fd);
  return SSL_accept(impl_->ssl) == 1;
}

void ScriptedConn::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
}

ScriptedServer::ScriptedServer(std::optional<ServerCert> cert, Script script, bool starttls)
    : cert_(std::move(cert)), script_(std::move(script)), starttls_(starttls) {
  // sin_port is left zero, so bind lets the system choose; getsockname then reads back the chosen
  // port.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("scripted server cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The listening socket is closed only after the thread that polls it has ended.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedServer::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void ScriptedServer::run() {
  SSL_CTX* ctx = nullptr;
  // One context serves every connection and is freed after the loop.
  if (cert_) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_->cert_path.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert_->key_path.c_str(), SSL_FILETYPE_PEM);
  }
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits, between connections, for stop_ to be
    // seen.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    timeval tv{10, 0};  // a script waiting on a silent client gives up instead of hanging the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    bool ok = true;
    // With starttls the connection starts plain and the script may call start_tls later.
    if (ctx && !starttls_) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      ok = SSL_accept(ssl) == 1;
    }
    if (ok) {
      // The Impl lives only for this script call, so a ScriptedConn kept past it would point at
      // nothing.
      ScriptedConn::Impl impl{this, fd, ssl, {}, false, ctx};
      ScriptedConn conn;
      conn.impl_ = &impl;
      script_(conn);
      // Picks up a session start_tls may have made, so it is shut down and freed like one made
      // here.
      ssl = impl.ssl;
      // After close() the socket is already shut down, so no TLS close is attempted.
      if (ssl && !impl.closed) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }
  if (ctx) SSL_CTX_free(ctx);
}

}  // namespace astel::test
