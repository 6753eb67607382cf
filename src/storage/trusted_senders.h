// Senders whose remote images are shown without asking. Addresses are stored trimmed and lower-cased.
#pragma once

#include <string_view>

#include "storage/database.h"

namespace astel {

// Keeps the first created_at when the address is already trusted.
Result<void> add_trusted_sender(Database& db, std::string_view address);
Result<void> remove_trusted_sender(Database& db, std::string_view address);
Result<bool> is_trusted_sender(Database& db, std::string_view address);

}  // namespace astel
