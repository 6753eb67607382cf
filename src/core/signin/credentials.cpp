/*
 * Checks a credential name, and for writes the secret too, against fixed size and encoding limits
 * before each call on the SecretStore. Any failure becomes an authentication AppError whose text
 * begins with the action that failed. The name check always runs first, so a bad name never
 * reaches the store. Reads also refuse a stored secret that is not UTF-8.
 */
#include "core/signin/credentials.h"

#include <utf8.h>

#include <fmt/format.h>

namespace astel {
namespace {

// Limits kept from the original credential record so an entry accepted here is accepted everywhere.
constexpr size_t kMaxUserName = 513;
constexpr size_t kMaxTarget = 32767;
constexpr size_t kMaxSecretUtf16Bytes = 2560;

// Shared by the name and secret checks so every length failure reads the same way, with the
// attribute and its limit filled in.
std::string too_long(std::string_view attribute, size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

// The entry for (service, name); fails with the store's text when the name cannot form one.
tl::expected<void, std::string> check_entry(std::string_view name) {
  if (name.size() > kMaxUserName) return tl::unexpected(too_long("username", kMaxUserName));
  // The name, one separator and the service must fit the target limit. With the five-character
  // service "astel", a name may be up to 32761 bytes here, but the username limit above already
  // stops anything past 513.
  if (name.size() + 1 + kCredentialService.size() > kMaxTarget) return tl::unexpected(too_long("target", kMaxTarget));
  // The Secret Service speaks D-Bus strings: valid UTF-8 without NUL, or another entry would be hit.
  if (!utf8::is_valid(name.begin(), name.end())) return tl::unexpected(std::string("Attribute username is invalid: not UTF-8"));
  if (name.find('\0') != std::string_view::npos)
    return tl::unexpected(std::string("Attribute username is invalid: contains a NUL character"));
  return {};
}

// Size of the text as UTF-16, in bytes. Each code point at or above 0x10000 takes a surrogate
// pair, so an ASCII letter counts 2 and a four-byte UTF-8 character counts 4. utf8::next throws on
// malformed input, which is why write_secret checks UTF-8 before calling this.
size_t utf16_bytes(std::string_view text) {
  size_t units = 0;
  for (auto it = text.begin(); it != text.end();) {
    uint32_t cp = utf8::next(it, text.end());
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units * 2;
}

}  // namespace

std::string password_credential_name(std::string_view email) { return "astel_pw_" + std::string(email); }
std::string oauth_credential_name(std::string_view email) { return "astel_oauth_" + std::string(email); }

Result<std::string> read_secret(SecretStore& store, std::string_view name) {
  if (auto entry = check_entry(name); !entry) return fail(AppError::auth("Ошибка доступа к keyring: " + entry.error()));
  auto secret = store.get(name);
  if (!secret) return fail(AppError::auth("Не удалось прочитать секрет: " + secret.error()));
  // Checked after the read, so a caller only ever receives UTF-8 text.
  if (!utf8::is_valid(secret->begin(), secret->end()))
    return fail(AppError::auth("Не удалось прочитать секрет: " + std::string(kSecretNotUtf8)));
  return std::move(*secret);
}

Result<void> write_secret(SecretStore& store, std::string_view name, std::string_view secret) {
  if (auto entry = check_entry(name); !entry) return fail(AppError::auth("Ошибка доступа к keyring: " + entry.error()));
  if (!utf8::is_valid(secret.begin(), secret.end()))
    return fail(AppError::auth("Не удалось сохранить секрет: " + std::string(kSecretNotUtf8)));
  if (utf16_bytes(secret) > kMaxSecretUtf16Bytes)
    return fail(AppError::auth("Не удалось сохранить секрет: " +
                               too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes)));
  auto stored = store.put(name, secret);
  if (!stored) return fail(AppError::auth("Не удалось сохранить секрет: " + stored.error()));
  return {};
}

Result<void> delete_secret(SecretStore& store, std::string_view name) {
  if (auto entry = check_entry(name); !entry) return fail(AppError::auth("Ошибка доступа к keyring: " + entry.error()));
  auto erased = store.erase(name);
  if (!erased) return fail(AppError::auth("Не удалось удалить секрет: " + erased.error()));
  return {};
}

}  // namespace astel
