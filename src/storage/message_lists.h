// The message lists of the interface: one folder's page, the views across accounts, and the unread
// counts per folder. Each holds the lock for its statements, reading every row before it returns.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "models/rows.h"
#include "storage/database.h"

namespace astel {

// The two tests every list and count over messages shares, word for word (the tray count too).
// The not-snoozed test compares with the statement's ?3, the current time.
inline constexpr std::string_view kUnreadTest = R"((m.flags IS NULL OR m.flags NOT LIKE '%"seen"%'))";
inline constexpr std::string_view kNotSnoozedTest = "(m.snoozed_until IS NULL OR m.snoozed_until <= ?3)";

// One folder, newest first (undated last); snoozed messages included.
Result<std::vector<MessageSummary>> folder_messages_page(Database& db, int64_t folder_id, uint32_t offset,
                                                         uint32_t limit);

// The views across accounts. The inbox views read folders of role 'inbox' only and leave out what
// is snoozed at `now`; the snoozed view lists what is snoozed at `now` in any folder, soonest first.
enum class MessageView { Unified, Unread, WithAttachments, Snoozed };
Result<std::vector<MessageSummary>> message_view_page(Database& db, MessageView view, uint32_t offset, uint32_t limit,
                                                      int64_t now);

// (folder id, unread count) of the account's folders with unread mail, spam and trash left out.
Result<std::vector<std::pair<int64_t, int64_t>>> unread_counts_by_folder(Database& db, int64_t account_id);

// Unread messages in the inboxes of all accounts, snoozed ones included (the tray's count).
Result<int64_t> count_inbox_unread(Database& db);

}  // namespace astel
