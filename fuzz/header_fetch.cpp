// Builds header records from arbitrary header blocks and FETCH items, and checks what every
// record promises: the item's UID, size and flag count (\Recent left out) carried over, every
// text valid UTF-8, a Message-ID neither empty nor in angle brackets, no empty reference, the same
// record twice from the same item, and keep_new_headers keeping exactly the records above the
// last seen UID.
// The input: the choices (UID, size, flags, sections) are taken from its end, the flag names and
// all but the last section's data from its front, and the last section's data is what is left.
// So a seed reads: flag names, header block, then the choice bytes in reverse order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <utf8.h>

#include "core/imap/header_fetch.h"

namespace {

using astel::imap::Flag;

void require(bool ok) {
  if (!ok) std::abort();
}

void require_utf8(const std::string& s) { require(utf8::is_valid(s.begin(), s.end())); }

void require_utf8(const std::optional<std::string>& s) {
  if (s) require_utf8(*s);
}

void require_id(const std::optional<std::string>& id) {
  if (!id) return;
  require_utf8(*id);
  require(!id->empty());
}

// Message-ID is decoded as an id: never empty, never in angle brackets.
void require_message_id(const std::optional<std::string>& id) {
  require_id(id);
  if (id) require(id->front() != '<' || id->back() != '>');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace astel::imap;
  FuzzedDataProvider in(data, size);
  FetchData item;
  item.seq = 1;
  if (in.ConsumeBool()) item.uid = in.ConsumeIntegral<uint32_t>();
  if (in.ConsumeBool()) item.rfc822_size = in.ConsumeIntegral<uint32_t>();
  if (in.ConsumeBool()) {
    std::vector<Flag> flags;
    const int n = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < n; ++i) flags.push_back(flag_from_atom(in.ConsumeRandomLengthString(24)));
    item.flags = std::move(flags);
  }
  static const char* const kItems[] = {"BODY", "RFC822.HEADER", "BINARY", "RFC822"};
  static const char* const kSections[] = {"HEADER.FIELDS (MESSAGE-ID SUBJECT FROM TO CC DATE REFERENCES IN-REPLY-TO)",
                                          "HEADER", "", "1", "header"};
  const int sections = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < sections; ++i) {
    BodySection s;
    s.item = kItems[in.ConsumeIntegralInRange(0, 3)];
    s.section = kSections[in.ConsumeIntegralInRange(0, 4)];
    if (in.ConsumeBool()) s.data = i + 1 == sections ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString(4096);
    item.sections.push_back(std::move(s));
  }

  const astel::HeaderRecord r = parse_header_fetch(item);
  require(r.uid == item.uid.value_or(0));
  require(r.size == item.rfc822_size);
  size_t stored_flags = 0;  // \Recent belongs to the session and is not stored
  if (item.flags)
    for (const auto& f : *item.flags) stored_flags += f.kind != Flag::Kind::Recent;
  require(r.flags.size() == stored_flags);
  for (const auto& f : r.flags) require_utf8(f);
  require_utf8(r.to);
  require_utf8(r.cc);
  require_utf8(r.subject);
  require_utf8(r.from_name);
  require_utf8(r.from_addr);
  require_message_id(r.message_id);
  require_id(r.in_reply_to);
  for (const auto& ref : r.references) require_id(ref);
  require(parse_header_fetch(item) == r);

  const uint32_t last_seen = item.uid ? *item.uid : 0;
  require(keep_new_headers({item}, last_seen).empty());
  if (last_seen > 0) require(keep_new_headers({item}, last_seen - 1) == std::vector<astel::HeaderRecord>{r});
  return 0;
}
