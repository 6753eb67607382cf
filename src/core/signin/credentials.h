// An account's secret by credential name, with the texts callers show. Stateless; each call blocks for
// one store operation. Failures are AppError of kind authentication.
#pragma once

#include <string>
#include <string_view>

#include "core/signin/secret_store.h"
#include "models/error.h"

namespace astel {

inline constexpr std::string_view kCredentialService = "astel";

// Names are formed from the e-mail exactly as the account holds it.
std::string password_credential_name(std::string_view email);  // "astel_pw_" + email
std::string oauth_credential_name(std::string_view email);     // "astel_oauth_" + email

// Missing entry: "Не удалось прочитать секрет: No matching entry found in secure storage".
Result<std::string> read_secret(SecretStore& store, std::string_view name);
Result<void> write_secret(SecretStore& store, std::string_view name, std::string_view secret);
// Callers ignore the result (a missing entry is not a problem when removing an account).
Result<void> delete_secret(SecretStore& store, std::string_view name);

}  // namespace astel
