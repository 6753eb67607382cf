/*
 * Gathers SMTP reply lines into typed replies and reads extensions from an EHLO reply. add_line
 * takes one received line at a time, keeping the code and texts in reply_ and the running byte
 * count in total_. A line without "-" after its code ends the reply, and both are then reset so
 * the same reader takes the next reply.
 */
#include "core/smtp/smtp_reply.h"

#include <algorithm>

#include "util/ascii.h"

namespace astel::smtp {
std::string SmtpReply::text() const {
  std::string t;
  for (size_t i = 0; i < lines.size(); ++i) t += (i ? " " : "") + lines[i];
  return t;
}

tl::expected<std::optional<SmtpReply>, std::string> ReplyReader::add_line(std::string_view l) {
  total_ += l.size();
  // The count includes line ends, because it is taken before they are stripped.
  if (total_ > kMaxReplyBytes) return tl::unexpected(std::string("response error: SMTP response too large"));
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  if (l.size() < 3 || !std::all_of(l.begin(), l.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
    return tl::unexpected(std::string("response error: invalid response"));
  }
  int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  // A code of 0 means no line has been taken yet. After that, every line must repeat the first
  // line's code.
  if (reply_.code != 0 && code != reply_.code) return tl::unexpected(std::string("response error: invalid response"));
  reply_.code = code;
  // "250" and "250 " both give an empty text.
  reply_.lines.emplace_back(l.size() > 4 ? l.substr(4) : std::string_view());
  if (l.size() > 3 && l[3] == '-') return std::optional<SmtpReply>();
  SmtpReply done = std::move(reply_);
  reply_ = {};
  total_ = 0;
  return std::optional<SmtpReply>(std::move(done));
}

Extensions parse_ehlo(const SmtpReply& reply) {
  Extensions out;
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    std::string line = ascii_upper(reply.lines[i]);
    // The keyword ends at a space or '='. For "AUTH=LOGIN" the keyword is "AUTH" and the rest from
    // index 5 is "LOGIN". For "AUTH PLAIN LOGIN" the rest gives PLAIN and LOGIN.
    std::string keyword = line.substr(0, line.find_first_of(" ="));
    out.keywords.insert(keyword);
    if (keyword == "AUTH" && line.size() > 5) {
      std::string_view rest = std::string_view(line).substr(5);
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        std::string_view mech = rest.substr(0, sp);
        // Doubled spaces produce empty pieces, which are skipped.
        if (!mech.empty()) out.auth_mechanisms.insert(std::string(mech));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
  }
  return out;
}

}  // namespace astel::smtp
