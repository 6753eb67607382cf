// SMTP replies as the server sends them (RFC 5321 4.2): lines of a three-digit code, "-" on every line
// but the last, then the text. Bytes in, typed replies out, so the reader is tested and fuzzed without
// a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace astel::smtp {

struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code, line ends removed
  std::string text() const;        // the lines joined by one space
  bool positive() const { return code >= 200 && code < 400; }
};

inline constexpr size_t kMaxReplyLine = 4096;      // a longer line fails the read (the stream checks it)
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

// Gathers the lines of one reply. Errors: "response error: invalid response" (no code, or a code that
// changes between lines), "response error: SMTP response too large".
class ReplyReader {
 public:
  // One line as read, its line end included or not. The reply, once this line ends it.
  tl::expected<std::optional<SmtpReply>, std::string> add_line(std::string_view line);

 private:
  SmtpReply reply_;
  size_t total_ = 0;
};

// The service extensions of an EHLO reply: the keywords of its lines after the first, upper-cased, and
// the mechanisms of its AUTH line.
struct Extensions {
  std::set<std::string> keywords;
  std::set<std::string> auth_mechanisms;
};
Extensions parse_ehlo(const SmtpReply& reply);

}  // namespace astel::smtp
