// The numbered schema migrations of astel.db. A migration's version is its 1-based position.
#pragma once

#include <span>
#include <string_view>

namespace astel {

struct Migration {
  std::string_view name;
  std::string_view sql;  // one or more statements
};

// All migrations, oldest first. Never reorder or edit an entry that has shipped; append new ones.
std::span<const Migration> migrations();

}  // namespace astel
