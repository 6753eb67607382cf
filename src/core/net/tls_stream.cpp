/*
 * Implements Stream over a non-blocking socket with an optional OpenSSL session, and makes every
 * call appear blocking by waiting in poll() under the stream's WaitControl. Reads go through
 * Impl::fill into rbuf, which read_line, read_exact and read_some then consume. Writes collect in
 * wbuf and leave through send_all. SSL contexts are built once per anchor set and cached for the
 * process. attach_tls ties a new SSL to the socket, and do_handshake runs the handshake on the
 * first read or write. Progress is shared by fill, wait_fd and a callback on the TLS read BIO, and
 * it counts bytes per window for the speed floor.
 */
#include "core/net/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/net/ip_address.h"
#include "util/try.h"

namespace astel::net {
namespace {

// write() holds data in wbuf until at least this many bytes (16384) are pending, then sends them.
constexpr std::size_t kWriteFlushAt = 16 * 1024;
// Each fill grows rbuf by this much for one read. compact only erases consumed bytes once more
// than this has been consumed.
constexpr std::size_t kReadChunk = 64 * 1024;
// With a cancel hook installed, poll waits at most this long, so the hook is asked again at this
// interval.
constexpr int kCancelSliceMs = 200;

NetError err(NetError::Kind k, std::string text, int os = 0) { return NetError{k, std::move(text), os}; }

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Drains the whole OpenSSL error queue and joins the entries with "; ", so the queue is empty
// afterwards. An empty queue gives a fixed text instead.
std::string openssl_queue_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS failure") : out;
}

// SIGPIPE is ignored for the whole process, once. A write to a peer that has gone then fails with
// an error instead of ending the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::shared_ptr<SSL_CTX>;

// The error queue is cleared first, so failure texts name only this build. The protocol is pinned
// to TLS 1.2–1.3 and peer verification is required.
NetResult<CtxPtr> build_ctx(const std::string& pem) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), CtxDeleter{});
  if (!ctx) return tl::unexpected(err(NetError::Kind::TlsConfig, openssl_queue_text()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return tl::unexpected(err(NetError::Kind::TlsConfig, openssl_queue_text()));
  int added = 0;
  // Certificates are read until PEM_read_bio_X509 returns null. Only those the store accepts count
  // toward `added`.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on a "no start line" error
  // For example, an empty string or text with no certificate block leaves added at 0 and fails
  // with TlsConfig.
  if (added == 0) return tl::unexpected(err(NetError::Kind::TlsConfig, "no trust anchors in the TLS settings"));
  return ctx;
}

// One SSL_CTX per distinct anchor set, built on first use and kept for the process.
NetResult<CtxPtr> ctx_for(const TlsSettings& settings) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, CtxPtr>();
  std::lock_guard lock(mu);
  // The key is the full PEM text. A failed build is not stored, so the next call tries again. The
  // mutex stays held while building, so two threads asking for the same new set build it only
  // once.
  auto it = cache->find(settings.anchors_pem);
  if (it != cache->end()) return it->second;
  auto built = build_ctx(settings.anchors_pem);
  if (!built) return built;
  cache->emplace(settings.anchors_pem, *built);
  return built;
}

using Clock = std::chrono::steady_clock;

// How fast a read has gone so far, for the speed floor: when the window opened (the first byte
// off the socket) and the bytes of data read since.
struct Progress {
  std::optional<Clock::time_point> window_start;  // none: no byte read yet
  std::size_t bytes = 0;

  // Clears the start and the count, so the next byte read opens a fresh window.
  void reset() { *this = {}; }
  void begin() {
    // Only the first call sets the start; later calls leave it in place.
    if (!window_start) window_start = Clock::now();
  }
  void add(std::size_t n) {
    begin();
    bytes += n;
  }
  // None when no floor is set or no byte has arrived yet. In that case wait_fd does no speed
  // check.
  std::optional<Clock::time_point> window_end(const WaitControl& w) const {
    if (!w.floor || !window_start) return std::nullopt;
    return *window_start + w.floor->window;
  }
};

// Gives poll's timeout: the time to the earlier of `end` and the deadline, rounded up to whole ms
// and clamped at 0, capped at 200 ms when a cancel hook exists. It is -1 (wait indefinitely) when
// there is neither an end nor a hook. Example: hook set, deadline 450 ms away, no end gives 200;
// no hook, end 30 ms away gives 30.
int remaining_ms(const WaitControl& w, std::optional<Clock::time_point> end) {
  int slice = w.cancelled ? kCancelSliceMs : -1;
  if (w.deadline && (!end || *w.deadline < *end)) end = w.deadline;
  if (!end) return slice;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
  if (left < 0) left = 0;
  if (slice >= 0 && left > slice) return slice;
  return static_cast<int>(left);
}

// Example: 30000 ms gives "30 s" and 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Waits until fd is ready for `events`, honouring the deadline, the stall limit (this one wait
// may last that long), the cancel hook and, for reads that count `progress`, the speed floor.
NetResult<void> wait_fd(int fd, short events, const WaitControl& w, Progress* progress = nullptr) {
  std::optional<Clock::time_point> stall_at;
  // stall_at is fixed when this wait begins. The stall limit therefore bounds this single wait,
  // and the next wait starts a new one.
  if (w.stall_limit) stall_at = Clock::now() + *w.stall_limit;
  for (;;) {
    // The checks run in order on every turn: cancel, deadline, stall, then speed floor.
    if (w.cancelled && w.cancelled()) return tl::unexpected(err(NetError::Kind::Cancelled, "operation cancelled"));
    auto now = Clock::now();
    if (w.deadline && now >= *w.deadline) return tl::unexpected(err(NetError::Kind::Timeout, "operation timed out"));
    if (stall_at && now >= *stall_at)
      return tl::unexpected(err(NetError::Kind::Stalled, "timed out: no data for " + duration_text(*w.stall_limit)));
    std::optional<Clock::time_point> floor_at = progress ? progress->window_end(w) : std::nullopt;
    // Example with a floor of 1000 bytes per 10 s: if 1500 bytes came in the elapsed window, a new
    // window starts now with a count of 0; if only 400 came, the read fails with Stalled.
    if (floor_at && now >= *floor_at) {
      if (progress->bytes < w.floor->bytes)
        return tl::unexpected(err(NetError::Kind::Stalled, "timed out: less than " + std::to_string(w.floor->bytes) +
                                                               " bytes in " + duration_text(w.floor->window)));
      progress->window_start = now;
      progress->bytes = 0;
      floor_at = now + w.floor->window;
    }
    // poll sleeps until the earliest of the stall time, the floor window end and (inside
    // remaining_ms) the deadline, so each limit is checked on time.
    std::optional<Clock::time_point> end = stall_at;
    if (floor_at && (!end || *floor_at < *end)) end = floor_at;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(w, end));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return tl::unexpected(err(NetError::Kind::Io, os_text(e), e));
    }
    if (r > 0) return {};  // ready, or an error/hang-up that the next call will report
  }
}

// This is a read callback on the TLS socket BIO and returns `ret` unchanged, so the read itself is
// unaffected. It only opens the window; fill counts the bytes after SSL_read has decrypted them.
long note_tls_read(BIO* bio, int oper, const char*, size_t, int, long, int ret, size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed && *processed > 0)
    reinterpret_cast<Progress*>(BIO_get_callback_arg(bio))->begin();
  return ret;
}

bool set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  // The view is copied into a std::string because inet_pton needs a NUL-terminated string.
  std::string h(host);
  in_addr a4;
  in6_addr a6;
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool is_valid_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  bool all_numeric = true;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // The flag is reset for every label, so only the last label's value reaches the return.
    all_numeric = true;
    for (char c : label) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!alpha && !digit && c != '-' && c != '_') return false;
      if (!digit) all_numeric = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_numeric;  // the last label may not be all digits (that would be a bad IP literal)
}

struct Stream::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshake_done = false;
  WaitControl wait;
  // The unread bytes are rbuf[rpos, rbuf.size()). The consumed prefix is dropped lazily by
  // compact.
  std::string rbuf;
  std::size_t rpos = 0;
  std::string wbuf;
  Progress progress;

  // Frees the SSL before closing its fd. No close_notify is sent here.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  std::size_t buffered() const { return rbuf.size() - rpos; }

  // Example: once everything is consumed, the buffer is emptied outright. With 70000 bytes
  // consumed and some left, the first 70000 bytes are erased. With 1000 consumed and some left,
  // nothing moves.
  void compact() {
    if (rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos > kReadChunk) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
  }

  NetError tls_failure(int ssl_err, const char* what) {
    // errno is saved before the error queue is drained, so later library calls cannot change it. A
    // nonzero errno makes an Io error; otherwise the result is a Tls error with the queue text.
    if (ssl_err == SSL_ERROR_SYSCALL) {
      int e = errno;
      std::string q = openssl_queue_text();
      if (e != 0) return err(NetError::Kind::Io, os_text(e), e);
      return err(NetError::Kind::Tls, std::string(what) + ": " + q);
    }
    long vr = SSL_get_verify_result(ssl);
    // Before the handshake completes, a failed certificate check is reported with its verify
    // reason, and the queued OpenSSL text is dropped.
    if (!handshake_done && vr != X509_V_OK) {
      ERR_clear_error();
      return err(NetError::Kind::Tls,
                 std::string("invalid peer certificate: ") + X509_verify_cert_error_string(vr));
    }
    return err(NetError::Kind::Tls, std::string(what) + ": " + openssl_queue_text());
  }

  // Runs one SSL call until it stops wanting I/O.
  template <typename F>
  NetResult<int> ssl_call(F f, const char* what) {
    for (;;) {
      // The queue and errno are cleared before each try, so SSL_get_error and the errno test
      // reflect only this call.
      ERR_clear_error();
      errno = 0;
      int r = f();
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        // Waits for readability count toward the speed floor; waits for writability do not.
        ASTEL_TRY(wait_fd(fd, POLLIN, wait, &progress));
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        ASTEL_TRY(wait_fd(fd, POLLOUT, wait));
        continue;
      }
      // A return of 0 means the peer closed cleanly.
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      // After the handshake, a syscall error with no errno is also treated as a close.
      if (e == SSL_ERROR_SYSCALL && errno == 0 && handshake_done) return 0;
      return tl::unexpected(tls_failure(e, what));
    }
  }

  NetResult<void> do_handshake() {
    if (!ssl || handshake_done) return {};
    const int r = ASTEL_TRY(ssl_call([&] { return SSL_connect(ssl); }, "TLS handshake failed"));
    // A close during the handshake is an error here, unlike a close during a later read.
    if (r == 0) return tl::unexpected(err(NetError::Kind::Closed, "connection closed during the TLS handshake"));
    handshake_done = true;
    return {};
  }

  // Reads more bytes into rbuf; returns the count, 0 on a clean close.
  NetResult<std::size_t> fill() {
    compact();
    std::size_t old = rbuf.size();
    // rbuf is grown before the read so that dst points into it. Every error path shrinks it back,
    // so buffered() counts only bytes actually read.
    rbuf.resize(old + kReadChunk);
    char* dst = rbuf.data() + old;
    if (ssl) {
      // The pending handshake runs on the first read.
      if (auto h = do_handshake(); !h) {
        rbuf.resize(old);
        return tl::unexpected(h.error());
      }
      auto r = ssl_call([&] { return SSL_read(ssl, dst, static_cast<int>(kReadChunk)); }, "TLS read failed");
      if (!r) {
        rbuf.resize(old);
        return tl::unexpected(r.error());
      }
      rbuf.resize(old + static_cast<std::size_t>(*r));
      progress.add(static_cast<std::size_t>(*r));
      return static_cast<std::size_t>(*r);
    }
    for (;;) {
      // A recv of 0 is returned as 0, which callers treat as the peer closing.
      ssize_t n = ::recv(fd, dst, kReadChunk, 0);
      if (n >= 0) {
        rbuf.resize(old + static_cast<std::size_t>(n));
        progress.add(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (auto w = wait_fd(fd, POLLIN, wait, &progress); !w) {
          rbuf.resize(old);
          return tl::unexpected(w.error());
        }
        continue;
      }
      rbuf.resize(old);
      return tl::unexpected(err(NetError::Kind::Io, os_text(e), e));
    }
  }

  NetResult<void> send_all(std::string_view data) {
    if (ssl) {
      ASTEL_TRY(do_handshake());
    }
    while (!data.empty()) {
      if (ssl) {
        // Each SSL_write is capped at 1 MiB so the size fits in an int. With partial writes
        // enabled, r may be smaller, and the loop continues with the remainder.
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        const int r = ASTEL_TRY(ssl_call([&] { return SSL_write(ssl, data.data(), chunk); }, "TLS write failed"));
        if (r == 0) return tl::unexpected(err(NetError::Kind::Closed, "connection closed by the peer"));
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE on this path.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        ASTEL_TRY(wait_fd(fd, POLLOUT, wait));
        continue;
      }
      return tl::unexpected(err(NetError::Kind::Io, os_text(e), e));
    }
    return {};
  }

  NetResult<void> attach_tls(const std::string& host, const TlsSettings& settings) {
    CtxPtr ctx = ASTEL_TRY(ctx_for(settings));
    ERR_clear_error();
    ssl = SSL_new(ctx.get());
    if (!ssl) return tl::unexpected(err(NetError::Kind::TlsConfig, openssl_queue_text()));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool ok;
    // An IP literal is checked against the certificate's IP addresses and gets no SNI. A DNS name
    // is checked as a host name without partial wildcards and is sent as SNI.
    if (is_ip_literal(host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    // On any failure the SSL is freed and ssl is reset to null, so the stream stays plain and
    // is_tls() is false.
    if (!ok || SSL_set_fd(ssl, fd) != 1) {
      std::string t = openssl_queue_text();
      SSL_free(ssl);
      ssl = nullptr;
      return tl::unexpected(err(NetError::Kind::TlsConfig, t));
    }
    // The speed floor's window opens with the first byte off the socket: a record trickled in
    // byte by byte gives SSL_read nothing until it is whole, and that is no progress.
    BIO* rbio = SSL_get_rbio(ssl);
    // The Progress address stays valid because Impl lives on the heap for the whole life of the
    // stream.
    BIO_set_callback_arg(rbio, reinterpret_cast<char*>(&progress));
    BIO_set_callback_ex(rbio, note_tls_read);
    return {};
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

NetResult<std::unique_ptr<Stream>> Stream::connect_plain(const std::string& host, uint16_t port, WaitControl wait) {
  ignore_sigpipe_once();
  // The lookup is bounded like the connect: a resolver that never answers is a server not reached.
  const auto addresses = ASTEL_TRY(resolve_addresses(host, port, wait));
  // last keeps the most recent failure, which is returned when no address connects. An empty
  // address list leaves it as Resolve.
  NetError last = err(NetError::Kind::Resolve, "could not resolve to any addresses");
  for (const SocketAddress& address : addresses) {
    int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int e = errno;
      last = err(NetError::Kind::Connect, os_text(e), e);
      continue;
    }
    // Impl takes the fd at once, so each `continue` below closes the socket through Impl's
    // destructor.
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->wait = wait;
    if (!set_nonblocking(fd)) {
      int e = errno;
      last = err(NetError::Kind::Connect, os_text(e), e);
      continue;
    }
    int r = ::connect(fd, address.get(), address.length);
    // EINPROGRESS and EINTR both mean the connect goes on in the background and is finished by
    // waiting for writability.
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
      int e = errno;
      last = err(NetError::Kind::Connect, os_text(e), e);
      continue;
    }
    if (r != 0) {
      if (auto w = wait_fd(fd, POLLOUT, impl->wait); !w) {
        // Timeout and Cancelled end the whole attempt. Other wait failures, such as Stalled, move
        // on to the next address.
        if (w.error().kind == NetError::Kind::Timeout || w.error().kind == NetError::Kind::Cancelled)
          return tl::unexpected(w.error());
        last = w.error();
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = err(NetError::Kind::Connect, os_text(soerr), soerr);
        continue;
      }
    }
    int one = 1, idle = kKeepIdleSecs, interval = kKeepIntervalSecs, count = kKeepCount;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Stream>(new Stream(std::move(impl)));
  }
  return tl::unexpected(last);
}

NetResult<std::unique_ptr<Stream>> Stream::connect_tls(const std::string& host, uint16_t port,
                                                       const TlsSettings& settings, WaitControl wait) {
  // The name is checked and the context built before connecting, so a bad name or empty anchors
  // fail with no network traffic. attach_tls then gets the cached context.
  if (!is_ip_literal(host) && !is_valid_dns_name(host))
    return tl::unexpected(err(NetError::Kind::TlsConfig, "неверное имя сервера: invalid dns name"));
  ASTEL_TRY(ctx_for(settings));
  auto s = ASTEL_TRY(connect_plain(host, port, std::move(wait)));
  ASTEL_TRY(s->impl_->attach_tls(host, settings));
  return s;
}

NetResult<void> Stream::start_tls(const std::string& host, const TlsSettings& settings) {
  // The three refusals come before anything changes, so after a refusal the stream is still plain
  // and usable.
  if (impl_->ssl) return tl::unexpected(err(NetError::Kind::State, "the connection already uses TLS"));
  if (impl_->buffered() != 0)
    return tl::unexpected(err(NetError::Kind::State, "the server sent data before the TLS handshake"));
  if (!is_ip_literal(host) && !is_valid_dns_name(host))
    return tl::unexpected(err(NetError::Kind::TlsConfig, "неверное имя сервера: invalid dns name"));
  // Plain writes still pending in wbuf go out unencrypted before the SSL is attached.
  ASTEL_TRY(flush());
  ASTEL_TRY(impl_->attach_tls(host, settings));
  // Unlike connect_tls, the handshake runs here instead of on the first I/O.
  return impl_->do_handshake();
}

NetResult<void> Stream::handshake() { return impl_->do_handshake(); }
bool Stream::is_tls() const { return impl_->ssl != nullptr; }
void Stream::set_wait(WaitControl wait) {
  // Installing new limits also restarts the speed-floor window.
  impl_->wait = std::move(wait);
  impl_->progress.reset();
}
const WaitControl& Stream::wait() const { return impl_->wait; }
void Stream::restart_progress() { impl_->progress.reset(); }

NetResult<std::string> Stream::read_line(std::size_t max_len) {
  // scanned lets the newline search resume where the previous buffer ended instead of rescanning.
  std::size_t scanned = 0;
  for (;;) {
    std::string_view avail(impl_->rbuf.data() + impl_->rpos, impl_->buffered());
    std::size_t nl = avail.find('\n', scanned);
    if (nl != std::string_view::npos) {
      // max_len includes the "\n". With max_len 10, "123456789\n" (nl 9, 10 bytes) passes, and one
      // more character before the newline fails.
      if (nl + 1 > max_len) return tl::unexpected(err(NetError::Kind::TooLong, "line too long"));
      std::string line(avail.substr(0, nl + 1));
      impl_->rpos += nl + 1;
      return line;
    }
    // With no newline and already more than max_len buffered, the call fails without reading
    // further.
    if (avail.size() > max_len) return tl::unexpected(err(NetError::Kind::TooLong, "line too long"));
    scanned = avail.size();
    if (ASTEL_TRY(impl_->fill()) == 0) return tl::unexpected(err(NetError::Kind::Closed, "connection closed by the peer"));
  }
}

// On failure, the bytes already appended stay in out.
NetResult<void> Stream::read_exact(std::size_t n, std::string& out) {
  while (n > 0) {
    if (impl_->buffered() == 0) {
      if (ASTEL_TRY(impl_->fill()) == 0) return tl::unexpected(err(NetError::Kind::Closed, "connection closed by the peer"));
    }
    std::size_t take = std::min(n, impl_->buffered());
    out.append(impl_->rbuf, impl_->rpos, take);
    impl_->rpos += take;
    n -= take;
  }
  return {};
}

NetResult<std::size_t> Stream::read_some(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (impl_->buffered() == 0) {
    // A close with an empty buffer returns 0 instead of an error.
    if (ASTEL_TRY(impl_->fill()) == 0) return 0;
  }
  std::size_t take = std::min(n, impl_->buffered());
  std::memcpy(buf, impl_->rbuf.data() + impl_->rpos, take);
  impl_->rpos += take;
  return take;
}

NetResult<void> Stream::write(std::string_view data) {
  impl_->wbuf.append(data);
  // Example: with 16000 bytes pending, appending 500 reaches the threshold and triggers a flush,
  // and its error is returned.
  if (impl_->wbuf.size() >= kWriteFlushAt) return flush();
  return {};
}

NetResult<void> Stream::flush() {
  if (impl_->wbuf.empty()) return {};
  std::string out;
  // The swap empties wbuf before sending, so after a failed send the bytes are no longer in wbuf.
  out.swap(impl_->wbuf);
  return impl_->send_all(out);
}

void Stream::close() {
  // close_notify is attempted only after a completed handshake.
  if (impl_->ssl && impl_->handshake_done) {
    ERR_clear_error();
    SSL_shutdown(impl_->ssl);  // best effort, non-blocking: no wait for the peer's reply
  }
  // Fields are reset after release, so a second close() and the destructor do nothing more.
  if (impl_->ssl) {
    SSL_free(impl_->ssl);
    impl_->ssl = nullptr;
  }
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace astel::net
