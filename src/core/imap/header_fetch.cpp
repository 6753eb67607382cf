#include "core/imap/header_fetch.h"

#include <memory>

#include <gmime/gmime.h>

#include "core/mime/address_list.h"
#include "core/mime/gmime_init.h"
#include "core/mime/header_date.h"
#include "core/mime/header_start.h"
#include "core/mime/header_text.h"
#include "core/mime/sender.h"
#include "util/ascii.h"
#include "util/text.h"
#include "util/utf8.h"

namespace astel::imap {
namespace {

struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFree>;

std::optional<std::string> owned(const char* p) {
  if (!p) return std::nullopt;
  return to_valid_utf8(p);
}

// The header block: the first BODY[HEADER...] section, or RFC822.HEADER.
const std::string* header_block(const FetchData& item) {
  for (const auto& s : item.sections) {
    bool header_section = s.item == "BODY" && s.section.size() >= 6 &&
                          ascii_lower(s.section.substr(0, 6)) == "header";
    if ((header_section || s.item == "RFC822.HEADER") && s.data) return &*s.data;
  }
  return nullptr;
}

// Every address of an address-list value, group members included, joined by ", ".
std::string collect_addresses(std::string_view value) {
  std::string out;
  mime::AddressListReader reader(value);
  mime::ListedMailbox m;
  while (reader.next(m)) {
    if (m.address.empty()) continue;
    if (!out.empty()) out += ", ";
    out += to_shown_text(m.address);
  }
  return out;
}

// In-Reply-To and References: the ids, or the whole value as one text when it holds none.
std::vector<std::string> address_list_texts(const char* raw) {
  std::vector<std::string> out;
  GMimeReferences* refs = g_mime_references_parse(nullptr, raw);
  int n = refs ? g_mime_references_length(refs) : 0;
  for (int i = 0; i < n; ++i) {
    std::string id(trim_whitespace(to_valid_utf8(g_mime_references_get_message_id(refs, i))));
    if (!id.empty()) out.push_back(std::move(id));
  }
  if (refs) g_mime_references_free(refs);
  // An empty value names no message; as "" it would become a thread key shared by unrelated mail.
  std::string text(trim_whitespace(to_valid_utf8(raw)));
  if (n == 0 && !text.empty()) out.push_back(std::move(text));
  return out;
}

std::string quote_keyword(std::string_view k) {
  std::string out = "\"";
  for (char c : k) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::optional<std::string> stored_flag_name(const Flag& flag) {
  switch (flag.kind) {
    case Flag::Kind::Seen: return "seen";
    case Flag::Kind::Answered: return "answered";
    case Flag::Kind::Flagged: return "flagged";
    case Flag::Kind::Deleted: return "deleted";
    case Flag::Kind::Draft: return "draft";
    case Flag::Kind::Recent: return std::nullopt;
    case Flag::Kind::MayCreate: return "maycreate";
    case Flag::Kind::Custom: break;
  }
  return to_lower("custom(" + quote_keyword(to_valid_utf8(flag.name)) + ")");
}

std::vector<std::string> stored_flag_names(const std::vector<Flag>& flags) {
  std::vector<std::string> out;
  out.reserve(flags.size());
  for (const auto& f : flags)
    if (auto name = stored_flag_name(f)) out.push_back(std::move(*name));
  return out;
}

HeaderRecord parse_header_fetch(const FetchData& item) {
  HeaderRecord r;
  r.uid = item.uid.value_or(0);
  r.size = item.rfc822_size;
  if (item.flags) r.flags = stored_flag_names(*item.flags);

  const std::string* block = header_block(item);
  if (!block || block->find_first_not_of("\r\n") == std::string::npos) return r;

  mime::ensure_gmime_initialized();
  // Split into fields and unfold; our own readers take the text, names and date, GMime the message
  // ids. (A full GMimeMessage per record costs more than the fetch itself.) The first occurrence of
  // a field a message holds once wins, as in the parse of the whole message; the last of the
  // thread fields.
  std::string raw_id_s, raw_subject_s, raw_from_s, raw_to_s, raw_cc_s, raw_date_s, raw_refs_s, raw_irt_s;
  const char *raw_id = nullptr, *raw_subject = nullptr, *raw_from = nullptr, *raw_to = nullptr, *raw_cc = nullptr,
             *raw_date = nullptr, *raw_refs = nullptr, *raw_irt = nullptr;
  std::string* current = nullptr;
  std::string_view rest(*block);
  rest.remove_prefix(mime::header_start(rest));
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (current) current->append(line);
      continue;
    }
    current = nullptr;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    std::string lname = ascii_lower(name);
    enum class Repeat { FirstWins, LastWins };
    struct Slot {
      const char* name;
      std::string* value;
      const char** ptr;
      Repeat repeat;
    } slots[] = {{"message-id", &raw_id_s, &raw_id, Repeat::FirstWins},
                 {"subject", &raw_subject_s, &raw_subject, Repeat::FirstWins},
                 {"from", &raw_from_s, &raw_from, Repeat::FirstWins},
                 {"to", &raw_to_s, &raw_to, Repeat::FirstWins},
                 {"cc", &raw_cc_s, &raw_cc, Repeat::FirstWins},
                 {"date", &raw_date_s, &raw_date, Repeat::FirstWins},
                 {"references", &raw_refs_s, &raw_refs, Repeat::LastWins},
                 {"in-reply-to", &raw_irt_s, &raw_irt, Repeat::LastWins}};
    for (auto& slot : slots) {
      if (lname != slot.name || (*slot.ptr && slot.repeat == Repeat::FirstWins)) continue;
      slot.value->assign(line.substr(colon + 1));
      *slot.ptr = slot.value->c_str();  // set after the value is final: see the pass below
      current = slot.value;
    }
  }
  // Continuations may have reallocated the strings; take the pointers afresh.
  for (auto [str, ptr] : {std::pair{&raw_id_s, &raw_id}, {&raw_subject_s, &raw_subject}, {&raw_from_s, &raw_from},
                          {&raw_to_s, &raw_to}, {&raw_cc_s, &raw_cc}, {&raw_date_s, &raw_date},
                          {&raw_refs_s, &raw_refs}, {&raw_irt_s, &raw_irt}})
    if (*ptr) *ptr = str->c_str();

  if (raw_id) {
    GStr id(g_mime_utils_decode_message_id(raw_id));
    r.message_id = owned(id.get());
    if (r.message_id && r.message_id->empty()) r.message_id.reset();  // an empty header is no id
  }
  if (raw_subject) r.subject = std::string(trim_whitespace(mime::decode_header_text(raw_subject)));
  if (raw_from) {
    mime::Sender sender = mime::sender_of(raw_from);
    r.from_name = std::move(sender.name);
    r.from_addr = std::move(sender.address);
  }
  for (auto [raw, out] : {std::pair{raw_to, &r.to}, std::pair{raw_cc, &r.cc}}) {
    if (raw) *out = collect_addresses(raw);
  }
  if (raw_date) r.date = mime::header_date_seconds(raw_date);
  if (raw_irt) {
    auto ids = address_list_texts(raw_irt);
    if (!ids.empty()) r.in_reply_to = ids.front();
  }
  if (raw_refs) r.references = address_list_texts(raw_refs);
  return r;
}

bool has_header_block(const FetchData& item) { return header_block(item) != nullptr; }

std::vector<HeaderRecord> keep_new_headers(const std::vector<FetchData>& items, uint32_t last_seen_uid) {
  std::vector<HeaderRecord> out;
  for (const auto& item : items) {
    HeaderRecord r = parse_header_fetch(item);
    if (r.uid > last_seen_uid) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace astel::imap
