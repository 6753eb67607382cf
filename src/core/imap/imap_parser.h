// Typed IMAP server responses and the parser that builds them from the bytes of one complete
// response (as read_response returns it). Pure: no socket, so it is tested and fuzzed on bytes.
//
// Understood: continuations; tagged and untagged OK/NO/BAD/PREAUTH/BYE with response codes;
// CAPABILITY; LIST/LSUB; FLAGS; SEARCH; STATUS; n EXISTS / RECENT / EXPUNGE; n FETCH with UID, FLAGS,
// RFC822.SIZE, INTERNALDATE, BODY[...]/BINARY[...]/RFC822* sections (quoted, literal, literal8
// or NIL). Other untagged data is returned as OtherData, and other FETCH items are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/imap/imap_error.h"

namespace astel::imap {

enum class Status { Ok, No, Bad, Preauth, Bye };

struct ResponseCode {
  std::string name;  // upper-cased atom, e.g. "UIDVALIDITY"
  std::string args;  // the rest inside the brackets, raw
};

struct StatusResponse {
  std::string tag;  // empty for an untagged status
  Status status;
  std::optional<ResponseCode> code;
  std::string text;  // valid UTF-8 (invalid sequences replaced)
};

struct Continuation {
  std::string text;  // after "+ ", may be empty
};

struct Capabilities {
  std::vector<std::string> names;  // as sent, e.g. "IMAP4rev1", "UIDPLUS", "AUTH=PLAIN"
};

struct Flag {
  enum class Kind { Seen, Answered, Flagged, Deleted, Draft, Recent, MayCreate, Custom };
  Kind kind;
  std::string name;  // the flag as sent ("\\Seen", "$Junk")
  bool operator==(const Flag&) const = default;
};
Flag flag_from_atom(std::string_view atom);

struct ListEntry {
  std::vector<std::string> attributes;  // in server order, as sent ("\\HasNoChildren", "\\Sent")
  std::optional<char> delimiter;        // absent for NIL
  std::string name;                     // bytes exactly as sent (quotes and escapes removed)
  bool lsub = false;
};

struct MailboxFlags {
  std::vector<Flag> flags;
};

struct SearchResult {
  std::vector<uint32_t> ids;
};

struct Exists {
  uint32_t count;
};
struct Recent {
  uint32_t count;
};
struct Expunge {
  uint32_t seq;
};

struct BodySection {
  std::string item;                // "BODY", "BINARY", "RFC822", "RFC822.HEADER", "RFC822.TEXT"
  std::string section;             // between the brackets, raw ("HEADER.FIELDS (SUBJECT)", "")
  std::optional<uint32_t> origin;  // <n> partial origin
  std::optional<std::string> data; // absent for NIL
};

struct FetchData {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<Flag>> flags;
  std::optional<uint32_t> rfc822_size;
  std::optional<std::string> internal_date;
  std::vector<BodySection> sections;  // in the order sent
};

// * STATUS mailbox (name number ...): items whose value is no u32 (HIGHESTMODSEQ) are left out.
struct MailboxStatus {
  std::string mailbox;
  std::vector<std::pair<std::string, uint32_t>> items;  // names upper-cased, in the order sent
  std::optional<uint32_t> item(std::string_view name) const;
};

struct OtherData {
  std::string name;  // upper-cased first atom after "* " (e.g. "ENABLED", "ID")
};

using Response = std::variant<StatusResponse, Continuation, Capabilities, ListEntry, MailboxFlags, SearchResult,
                              Exists, Recent, Expunge, FetchData, MailboxStatus, OtherData>;

// A response that does not parse fails with Parse; its detail says where parsing stopped (for
// tests: it never reaches a log line or a reply).
ImapResult<Response> parse_response(std::string_view bytes);

}  // namespace astel::imap
