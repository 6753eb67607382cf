// The user's filter rules on new inbox mail: during a later synchronisation pass of the inbox each
// newly stored header meets the enabled rules in their order, and the first that matches acts on it
// (move to the folder of a role, delete to the trash, mark read, star). The cache changes at once;
// the server's part is queued (storage/queue). Nothing here talks to a server, and no failure here
// ends the synchronisation.
#pragma once

#include <cstdint>
#include <vector>

#include "models/header_record.h"
#include "models/rows.h"

namespace astel {

class Database;

// The enabled rules by sort_order, then id; none when they cannot be read.
std::vector<Rule> load_inbox_rules(Database& db);

// Whether the header's text for the rule's field ("from": the address, a space, the display name;
// "subject"; "to": the To addresses, never Cc) contains the rule's value trimmed of White_Space,
// both lower-cased in full Unicode. A value that is empty after trimming matches every message; an
// unknown field matches none.
bool rule_matches(const Rule& rule, const HeaderRecord& record);

// Acts on the first rule that matches the stored message, if any; later rules are not tried even
// when that one's action does nothing.
void apply_rules(Database& db, const std::vector<Rule>& rules, int64_t message_id, const HeaderRecord& record);

}  // namespace astel
