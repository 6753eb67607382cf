/*
 * Implements Call's argument readers and the fixed texts they fail with. Each required reader
 * finds the key, converts it with a json_args reader and hands the expected result to take, which
 * throws ArgumentFailure with invalid_args_text on error. Optional readers treat an absent key and
 * JSON null as none, but a present value of the wrong kind still fails.
 */
#include "app/command_call.h"

#include <fmt/format.h>

#include "util/json_args.h"

namespace astel {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

// A non-object args value, such as an array or null, counts as having no keys, so required readers
// fail with the missing-key text.
const nlohmann::json* Call::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// The reason is nested in the outer text: a missing id on accounts_remove gives "invalid args `id`
// for command `accounts_remove`: command accounts_remove missing required key id".
void Call::fail(std::string_view key, std::string reason) const {
  throw ArgumentFailure{invalid_args_text(key, name, reason)};
}

const nlohmann::json& Call::required(std::string_view key) const {
  const auto* v = find(key);
  // fail never returns, so the dereference below runs only for a found key.
  if (v == nullptr) fail(key, missing_key_reason(name, key));
  return *v;
}

std::int64_t Call::i64(std::string_view key) const { return take(key, json_args::read_i64(required(key))); }
std::uint32_t Call::u32(std::string_view key) const { return take(key, json_args::read_u32(required(key))); }
std::int32_t Call::i32(std::string_view key) const { return take(key, json_args::read_i32(required(key))); }
std::string Call::text(std::string_view key) const { return take(key, json_args::read_text(required(key))); }
bool Call::boolean(std::string_view key) const { return take(key, json_args::read_bool(required(key))); }
std::vector<std::int64_t> Call::i64_list(std::string_view key) const {
  return take(key, json_args::read_i64_list(required(key)));
}

namespace {
// Only the opt_ readers use this; a required reader hands a present null on to its json_args
// reader.
bool is_none(const nlohmann::json* v) { return v == nullptr || v->is_null(); }
}  // namespace

std::optional<std::int64_t> Call::opt_i64(std::string_view key) const {
  const auto* v = find(key);
  if (is_none(v)) return std::nullopt;
  return take(key, json_args::read_i64(*v));
}
std::optional<std::int32_t> Call::opt_i32(std::string_view key) const {
  const auto* v = find(key);
  if (is_none(v)) return std::nullopt;
  return take(key, json_args::read_i32(*v));
}
std::optional<std::string> Call::opt_text(std::string_view key) const {
  const auto* v = find(key);
  if (is_none(v)) return std::nullopt;
  return take(key, json_args::read_text(*v));
}
std::optional<bool> Call::opt_bool(std::string_view key) const {
  const auto* v = find(key);
  if (is_none(v)) return std::nullopt;
  return take(key, json_args::read_bool(*v));
}

// Replied as an INVALID_OP payload naming the command, not as a shell text.
Reply not_implemented(const Call& c) {
  return reply_payload(app_error_to_payload(AppError::invalid_op(fmt::format("Команда ещё не реализована: {}", c.name))));
}

}  // namespace astel
