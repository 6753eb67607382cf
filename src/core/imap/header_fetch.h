// Builds the HeaderRecord (models/header_record.h) of a FETCH item of the header item list
// (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (...)]). The header block is split
// into fields here, from where core/mime finds its start; the first occurrence of a field wins,
// the last of References and In-Reply-To; encoded words, From/To/Cc and Date are read by
// core/mime's own readers, message ids (which lose their angle brackets) by GMime. Date becomes
// UTC Unix seconds. Every text is valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/imap/imap_parser.h"
#include "models/header_record.h"

namespace astel::imap {

using astel::HeaderRecord;

// The stored name of an IMAP flag, lower-cased: \Seen -> "seen", \* -> "maycreate",
// keyword k -> custom("k") with the escapes of a quoted text. None for \Recent: it tells only
// whether this session is the first to see the message (RFC 3501 §2.3.2), nothing about the
// message itself. Every path that stores a server's flags goes through here.
std::optional<std::string> stored_flag_name(const Flag& flag);
std::vector<std::string> stored_flag_names(const std::vector<Flag>& flags);

// Never fails: what cannot be read stays empty or absent.
HeaderRecord parse_header_fetch(const FetchData& item);

// Whether the item carries a header block (a BODY[HEADER...] section or RFC822.HEADER).
bool has_header_block(const FetchData& item);

// The records of the items whose UID is above last_seen_uid, in item order.
std::vector<HeaderRecord> keep_new_headers(const std::vector<FetchData>& items, uint32_t last_seen_uid);

}  // namespace astel::imap
