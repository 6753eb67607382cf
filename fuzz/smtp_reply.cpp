// Any server bytes, cut into lines as the stream cuts them, give replies or the reader's error; a reply
// has a three-digit code and holds no more than the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/smtp/smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace astel::smtp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReplyReader reader;
  size_t since_reply = 0;  // bytes fed since the last reply began
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(line.size());
    if (line.size() > kMaxReplyLine) return 0;  // the stream refuses such a line before the reader sees it
    since_reply += line.size();
    auto r = reader.add_line(line);
    if (!r) {
      reader = ReplyReader();
      since_reply = 0;
      continue;
    }
    if (!*r) continue;
    const SmtpReply& reply = **r;
    if (reply.code < 0 || reply.code > 999 || reply.lines.empty()) __builtin_trap();
    if (since_reply > kMaxReplyBytes) __builtin_trap();
    size_t text = 0;
    for (const auto& l : reply.lines) text += l.size();
    if (text > since_reply) __builtin_trap();
    Extensions e = parse_ehlo(reply);
    if (e.keywords.size() > reply.lines.size()) __builtin_trap();
    since_reply = 0;
  }
  return 0;
}
