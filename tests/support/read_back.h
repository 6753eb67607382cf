// A message read back the way the client itself reads mail it receives: the header record of a
// header fetch, the To and Cc mailboxes through its address reader, the attachments through the
// parse of the whole message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/imap/header_fetch.h"
#include "core/mime/address_list.h"
#include "core/mime/parse.h"
#include "util/ascii.h"

namespace astel::test {

struct MailboxBack {
  std::string name;
  std::string address;
  bool operator==(const MailboxBack&) const = default;
};

struct ReadBack {
  HeaderRecord header;
  std::vector<MailboxBack> to, cc;
  std::vector<mime::ParsedAttachment> attachments;
};

// The unfolded value of the first field of that name in the header block; none without one.
inline std::optional<std::string> header_value(std::string_view raw, std::string_view name) {
  std::optional<std::string> value;
  bool in_field = false;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_field) *value += line;
      continue;
    }
    if (value) break;
    size_t colon = line.find(':');
    in_field = colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), name);
    if (in_field) value = std::string(line.substr(colon + 1));
  }
  return value;
}

inline std::vector<MailboxBack> mailboxes_back(std::string_view raw, std::string_view field) {
  std::vector<MailboxBack> out;
  auto value = header_value(raw, field);
  if (!value) return out;
  mime::AddressListReader reader(*value);
  mime::ListedMailbox m;
  while (reader.next(m)) out.push_back({mime::decode_display_name(m.phrase), m.address});
  return out;
}

inline ReadBack read_back(const std::string& raw) {
  imap::FetchData item;
  item.sections.push_back({"BODY", "HEADER", std::nullopt, raw});  // the reader stops at the empty line
  ReadBack r;
  r.header = imap::parse_header_fetch(item);
  r.to = mailboxes_back(raw, "To");
  r.cc = mailboxes_back(raw, "Cc");
  if (auto parsed = mime::parse_message_step(raw)) r.attachments = parsed->attachments;
  return r;
}

}  // namespace astel::test
