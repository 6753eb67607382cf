// One command call as the dispatch table sees it: typed argument readers with the shell's invalid-args
// texts, and the helpers that turn a body's result into a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "app/dispatch.h"
#include "commands/context.h"
#include "models/error.h"

namespace astel {

using Reply = CommandReply;

// Thrown by a reader of Call when an argument cannot be read; the dispatch replies its text as a JSON
// string and the body does not run. It never leaves the dispatch.
struct ArgumentFailure {
  std::string text;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "state not managed for field `{field}` on command `{command}`. You must call `.manage()` before using this command"
std::string state_not_managed_text(std::string_view field, std::string_view command);

// Arguments are read in the order the command declares them, one statement each: the first failing one
// decides the reply (C++ leaves the order of function arguments open, so never read them inline in a call).
class Call {
 public:
  Call(AppContext& ctx, std::string_view name, const nlohmann::json& args) : ctx(ctx), name(name), args_(args) {}

  AppContext& ctx;
  const std::string_view name;  // the command's own name from the table

  std::int64_t i64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::int64_t> i64_list(std::string_view key) const;
  // An object argument (AddPasswordAccountParams, DraftIn, Settings) read by its type's own reader,
  // which also names the type when the value is no object.
  template <typename T>
  T object(std::string_view key, tl::expected<T, std::string> (*reader)(const nlohmann::json&)) const {
    return take(key, reader(required(key)));
  }

  // Absent key or JSON null: none.
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::optional<std::int32_t> opt_i32(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& required(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string reason) const;
  template <typename T>
  T take(std::string_view key, tl::expected<T, std::string> r) const {
    if (!r) fail(key, std::move(r.error()));
    return std::move(*r);
  }

  const nlohmann::json& args_;
};

// A success reply with v's JSON form (ADL to_json into ordered_json); null for a body without result.
template <typename T>
Reply reply_value(const T& v) {
  return {true, nlohmann::ordered_json(v)};
}
inline Reply reply_null() { return {true, nullptr}; }

// Failure replies: an ErrorPayload object, or one of the shell's texts as a JSON string.
inline Reply reply_payload(const ErrorPayload& p) { return {false, error_payload_to_json(p)}; }
inline Reply reply_text(std::string text) { return {false, std::move(text)}; }

// A body's Result<T>: T's JSON form, or the payload of its AppError (converted and logged).
template <typename T>
Reply reply_result(const Result<T>& r) {
  if (!r) return reply_payload(app_error_to_payload(r.error()));
  if constexpr (std::is_void_v<T>) return reply_null();
  else return reply_value(*r);
}

// A body that builds its payloads itself (codes of single commands, services that already converted).
template <typename T>
Reply reply_result(const PayloadResult<T>& r) {
  if (!r) return reply_payload(r.error());
  if constexpr (std::is_void_v<T>) return reply_null();
  else return reply_value(*r);
}

// The window and start-with-desktop commands: their own failures are replied as the operation's text.
template <typename T>
Reply reply_result(const tl::expected<T, std::string>& r) {
  if (!r) return reply_text(r.error());
  if constexpr (std::is_void_v<T>) return reply_null();
  else return reply_value(*r);
}

// The INVALID_OP payload of a command whose body has not landed yet.
Reply not_implemented(const Call& c);

}  // namespace astel
