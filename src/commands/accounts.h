// Adding accounts: with a password on any IMAP/SMTP server, or through OAuth for the providers that
// offer it. The secret goes to the credential store, never to the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "models/error.h"
#include "models/rows.h"

namespace astel {

class Database;
class SecretStore;
struct OAuthSetup;

// The `params` argument of accounts_add_password (and of the connection test).
struct AddPasswordAccountParams {
  std::string email;
  std::optional<std::string> display_name;
  std::string provider;
  std::string imap_host;
  int32_t imap_port = 0;
  std::string smtp_host;
  int32_t smtp_port = 0;
  std::string password;
};

// Strict reader; the error is the reason of the shell's invalid-args text ("missing field `email`",
// "invalid type: integer `5`, expected a string", "duplicate field `email`", "... expected struct
// AddPasswordAccountParams"). Unknown keys are ignored.
tl::expected<AddPasswordAccountParams, std::string> add_password_params_from_json(const nlohmann::json& v);

// The five folders a new account starts with, until its first synchronisation lists the real ones.
inline constexpr std::pair<std::string_view, std::string_view> kDefaultFolders[] = {
    {"INBOX", "inbox"}, {"Sent", "sent"}, {"Drafts", "drafts"}, {"Trash", "trash"}, {"Spam", "spam"}};

// An e-mail that is already stored is refused before anything is written (DB_ERROR).
Result<Account> accounts_add_password(Database& db, SecretStore& secrets, const AddPasswordAccountParams& params);

// Exchanges the pasted code (trimmed) for tokens and stores them; a new e-mail becomes a new account,
// a stored one keeps its row unchanged (signing in again).
Result<Account> accounts_add_oauth(Database& db, SecretStore& secrets, const OAuthSetup& oauth,
                                   std::string_view provider, std::string_view email, std::string_view code,
                                   std::string_view verifier);

}  // namespace astel
