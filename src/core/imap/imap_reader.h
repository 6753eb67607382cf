// Reads one complete IMAP server response: a line, and for every literal announced at a line's
// end ({n} or literal8 ~{n}) its n bytes and the line that follows. The result is the response's
// bytes exactly as sent, ready for parse_response.
//
// Bounds keep a hostile server from exhausting memory: a cap per line, per literal (checked on
// the announced size before reading) and per response. Literal bytes are read as they arrive, so
// an announced size costs nothing until the data is really there.
//
// Failures: over a bound, TooLarge (detail "line too long", "literal too large" or "response
// too large"); the peer closing, ConnectionLost; a deadline or cancel before the first byte of
// the response, Io marked quiet (the stream is still in step; the session keeps it quiet only
// for a listening window); any other stream failure (a stall included), Io with the stream's text.
#pragma once

#include <cstddef>
#include <string>

#include "core/imap/imap_error.h"
#include "core/net/tls_stream.h"

namespace astel::imap {

struct ReaderLimits {
  std::size_t max_line = 16u << 20;       // one line (without its literals)
  std::size_t max_literal = 64u << 20;    // one literal
  std::size_t max_response = 160u << 20;  // the whole response
};

// Where the reader takes its bytes from: the network stream, or memory in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual net::NetResult<std::string> read_line(std::size_t max_len) = 0;
  virtual net::NetResult<void> read_exact(std::size_t n, std::string& out) = 0;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(net::Stream& stream) : stream_(stream) {}
  net::NetResult<std::string> read_line(std::size_t max_len) override { return stream_.read_line(max_len); }
  net::NetResult<void> read_exact(std::size_t n, std::string& out) override { return stream_.read_exact(n, out); }

 private:
  net::Stream& stream_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  net::NetResult<std::string> read_line(std::size_t max_len) override;
  net::NetResult<void> read_exact(std::size_t n, std::string& out) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The announced size of a literal at the end of `line` ("{12}\r\n", "{12+}\r\n", "~{12}\r\n"),
// or -1 when the line announces none, or -2 when the number overflows.
long long announced_literal(std::string_view line);

ImapResult<std::string> read_response(ByteSource& source, const ReaderLimits& limits = {});

}  // namespace astel::imap
