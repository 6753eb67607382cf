// An attachment's content from the server (the cache keeps only its description), and the file
// names it may be saved under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/error.h"

namespace astel {

class Database;
class PoolRegistry;

struct FetchedAttachment {
  std::string name;                      // the part's file name, else the stored one, else "attachment-{id}"
  std::string content;                   // byte for byte as the sender attached it
  std::optional<std::string> saved_path; // where it was written last, if anywhere
};

// Fetches the whole message again and takes the attachment part at the row's part path, by the same
// walk that listed it. NOT_FOUND for an unknown attachment or message (or one the server no longer
// holds), PARSE_ERROR when no attachment part has that path or the part there has another name or
// type than the row ("Вложение не найдено в письме" in the log), the lease's or IMAP's error
// otherwise. No database lock is held while the network is used.
PayloadResult<FetchedAttachment> fetch_attachment(Database& db, PoolRegistry& pools, int64_t attachment_id);

// The longest file name the file systems we write to take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// One file name from an attachment's name: white space and dots are trimmed at both ends, then "/",
// ":", "\" and control characters become "_"; "attachment" when nothing is left, and a name over
// max_bytes is shortened keeping its extension.
std::string sanitize_file_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

// "name (n).ext" for a sanitised name, shortened the same way.
std::string numbered_file_name(std::string_view name, unsigned n, std::size_t max_bytes = kMaxFileNameBytes);

}  // namespace astel
