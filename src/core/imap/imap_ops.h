// The IMAP operations the mail engine sends on a leased session. Each one is a single blocking
// exchange that holds the session's lock from its first command to its last tagged answer, and
// returns owned data. Failures are ImapClientError as the session produced them, except
// fetch_raw_message, which gives an AppError of kind IMAP.
//
// Mailbox names go out as given (quoted, or a literal when not ASCII; CR/LF refused), UIDs in
// decimal, UID sets joined by "," with no ranges. Header fetches all use kHeaderItems, then
// kWholeHeaderItems in the same lock hold for the UIDs whose header came without a sender.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/imap/header_fetch.h"
#include "core/imap/imap_client.h"
#include "models/error.h"

namespace astel::imap {

inline constexpr std::string_view kHeaderItems =
    "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (Message-ID Subject From To Cc Date References "
    "In-Reply-To)])";
// The same with the whole header, for the messages whose fields gave no sender.
inline constexpr std::string_view kWholeHeaderItems = "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])";

struct SelectInfo {
  uint32_t exists = 0;
  uint32_t recent = 0;
  std::optional<uint32_t> uidvalidity;  // absent when the server did not say
  std::optional<uint32_t> uidnext;
};

// SELECT "mailbox"; the mailbox state is discarded.
ImapResult<void> select_folder(ImapSession& s, std::string_view mailbox);

// SELECT "mailbox": EXISTS, RECENT, UIDVALIDITY, UIDNEXT.
ImapResult<SelectInfo> select_folder_info(ImapSession& s, std::string_view mailbox);

// STATUS "mailbox" (UIDNEXT), for a server whose SELECT left UIDNEXT out: the value, or nothing
// when the answer holds none for that mailbox.
ImapResult<std::optional<uint32_t>> status_uidnext(ImapSession& s, std::string_view mailbox);

// UID SEARCH ALL in the selected mailbox: the UIDs, ascending, without duplicates.
ImapResult<std::vector<uint32_t>> uid_search_all(ImapSession& s);

// UID SEARCH CHARSET UTF-8 <criteria>; after any failure of it, UID SEARCH <criteria> (at once
// a failure too when the first broke the connection). 8-bit values go as literals.
ImapResult<std::vector<uint32_t>> server_search_step(ImapSession& s, const ImapArgs& criteria);

// UID FETCH <uid,uid,...> kHeaderItems; sorted by UID (stable). No UIDs: nothing is sent.
ImapResult<std::vector<HeaderRecord>> fetch_headers_by_uids(ImapSession& s, const std::vector<uint32_t>& uids);

// FETCH <first>:<last> kHeaderItems (sequence numbers); sorted by UID.
ImapResult<std::vector<HeaderRecord>> fetch_newest_headers_step(ImapSession& s, uint32_t first, uint32_t last);

// UID FETCH <last_seen+1>:* kHeaderItems; only records above last_seen_uid, sorted by UID.
// At the end of the UID range (4294967295) nothing can be above: nothing is sent.
ImapResult<std::vector<HeaderRecord>> fetch_new_headers_step(ImapSession& s, uint32_t last_seen_uid);

// UID FETCH <lowest>:<highest> FLAGS: UID -> flag names (as in HeaderRecord::flags).
ImapResult<std::map<uint32_t, std::vector<std::string>>> fetch_flags_step(ImapSession& s, uint32_t lowest,
                                                                          uint32_t highest);

// LIST "" *: every entry in server order. A name that is not valid UTF-8 fails with
// "Unable to parse data as UTF-8 text" (names are kept byte for byte, never repaired).
ImapResult<std::vector<ListEntry>> list_folders_step(ImapSession& s);

// SELECT "mailbox", then UID FETCH <uid> BODY.PEEK[] (\Seen stays as it is): the raw bytes, or
// nothing when no FETCH item of the message in the answer carries a body.
Result<std::optional<std::string>> fetch_raw_message(ImapSession& s, std::string_view mailbox, uint32_t uid);

// UID STORE <uid> <sign>FLAGS (<flag>); sign '+' or '-'.
ImapResult<void> uid_store_flag_step(ImapSession& s, uint32_t uid, char sign, std::string_view flag);

// UID STORE <uid> +FLAGS (\Deleted), then, in the same lock hold, UID EXPUNGE <uid> when the
// server has UIDPLUS (so other messages marked \Deleted stay), else EXPUNGE. A failed STORE
// skips the expunge.
ImapResult<void> uid_expunge_step(ImapSession& s, uint32_t uid);

// UID MOVE <uid> "target" where the server offers MOVE; otherwise UID COPY <uid> "target" and
// then, in the same lock hold, what uid_expunge_step does. A failed COPY changes nothing.
ImapResult<void> uid_move(ImapSession& s, uint32_t uid, std::string_view target);

// APPEND "mailbox" (\Seen) {n} + the message: the copy in the sent folder.
ImapResult<void> append_copy_step(ImapSession& s, std::string_view mailbox, std::string_view raw);
// APPEND "mailbox" (\Draft) {n} + the message: a draft.
ImapResult<void> append_message_step(ImapSession& s, std::string_view mailbox, std::string_view raw);

// NOOP; untagged answers are read and dropped. stall_limit, when given, replaces the session's
// response limit for this check.
ImapResult<void> noop_check_step(ImapSession& s, std::optional<std::chrono::milliseconds> stall_limit = {});

// NOOP in the selected mailbox as a poll for new mail (RFC 3501 §6.1.2): whether the answer told of
// a change there (EXISTS, RECENT or EXPUNGE).
ImapResult<bool> noop_poll_step(ImapSession& s);

// The server's capability list (asks CAPABILITY when not known yet).
ImapResult<std::vector<std::string>> capabilities_step(ImapSession& s);

}  // namespace astel::imap
