/*
 * Implements the bounded response reader and an in-memory byte source. read_response loops: it
 * reads a line and appends it, and if announced_literal finds a literal at the line's end, it
 * reads exactly that many bytes and goes around for the line that follows. A line that announces
 * no literal ends the response. MemorySource imitates a stream: a tail with no newline reports
 * Closed (or TooLong when longer than the cap) and is consumed.
 */
#include "core/imap/imap_reader.h"

namespace astel::imap {

net::NetResult<std::string> MemorySource::read_line(std::size_t max_len) {
  std::size_t nl = data_.find('\n', pos_);
  if (nl == std::string::npos) {
    if (data_.size() - pos_ > max_len) return tl::unexpected(net::NetError{net::NetError::Kind::TooLong, "line too long"});
    pos_ = data_.size();
    return tl::unexpected(net::NetError{net::NetError::Kind::Closed, "connection closed by the peer"});
  }
  // The cap counts the newline: with max_len 4, "abc\n" passes and "abcd\n" fails.
  if (nl + 1 - pos_ > max_len) return tl::unexpected(net::NetError{net::NetError::Kind::TooLong, "line too long"});
  std::string line = data_.substr(pos_, nl + 1 - pos_);
  pos_ = nl + 1;
  return line;
}

net::NetResult<void> MemorySource::read_exact(std::size_t n, std::string& out) {
  if (data_.size() - pos_ < n) {
    pos_ = data_.size();
    return tl::unexpected(net::NetError{net::NetError::Kind::Closed, "connection closed by the peer"});
  }
  out.append(data_, pos_, n);
  pos_ += n;
  return {};
}

// The line is read backwards: strip CRLF, require "}", allow "+" before it, count digits, and
// require "{" before the digits. A "~" before "{" is never examined, so literal8 reads the same.
// "{}" and "x}" give -1.
long long announced_literal(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return -1;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < line.size() && line[line.size() - 1 - digits] >= '0' && line[line.size() - 1 - digits] <= '9')
    ++digits;
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') return -1;
  // At most twelve digits keeps n below 10^12, so the sum below cannot overflow.
  if (digits > 12) return -2;
  long long n = 0;
  for (char c : line.substr(line.size() - digits)) n = n * 10 + (c - '0');
  return n;
}

namespace {

ImapClientError too_large(std::string what) { return ImapClientError::client(ImapError::Kind::TooLarge, std::move(what)); }

ImapClientError from_net(const net::NetError& e) {
  if (e.kind == net::NetError::Kind::TooLong) return too_large("line too long");
  return net_failure(e);
}

}  // namespace

ImapResult<std::string> read_response(ByteSource& source, const ReaderLimits& limits) {
  std::string out;
  for (;;) {
    auto line = source.read_line(limits.max_line);
    if (!line) {
      auto k = line.error().kind;
      // Only a timeout or cancel before any byte is quiet. Once part of a response has been read,
      // the stream is out of step, so the error is a plain one.
      if (out.empty() && (k == net::NetError::Kind::Timeout || k == net::NetError::Kind::Cancelled)) {
        auto quiet = ImapClientError::client(ImapError::Kind::Io, line.error().text);
        quiet.quiet = true;
        return tl::unexpected(quiet);
      }
      return tl::unexpected(from_net(line.error()));
    }
    if (out.size() + line->size() > limits.max_response) return tl::unexpected(too_large("response too large"));
    out += *line;
    long long n = announced_literal(*line);
    if (n == -1) return out;
    // An overflowing count (-2) fails here as "literal too large".
    if (n < 0 || static_cast<unsigned long long>(n) > limits.max_literal)
      return tl::unexpected(too_large("literal too large"));
    if (out.size() + static_cast<std::size_t>(n) > limits.max_response)
      return tl::unexpected(too_large("response too large"));
    if (auto r = source.read_exact(static_cast<std::size_t>(n), out); !r) return tl::unexpected(from_net(r.error()));
  }
}

}  // namespace astel::imap
