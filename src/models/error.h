// The command error of every fallible operation, and the payload a failing command answers with.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace astel {

// Order matters: it is the order of the kinds in the UI protocol.
enum class ErrorKind {
  Database,
  Io,
  Imap,
  Smtp,
  Parse,
  Auth,
  AccountNotFound,
  FolderNotFound,
  MessageNotFound,
  Network,
  InvalidOp,
};

struct AppError {
  ErrorKind kind;
  std::string detail;  // what the kind carries; empty for the not-found kinds

  static AppError database(std::string text) { return {ErrorKind::Database, std::move(text)}; }
  static AppError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  static AppError imap(std::string text) { return {ErrorKind::Imap, std::move(text)}; }
  static AppError smtp(std::string text) { return {ErrorKind::Smtp, std::move(text)}; }
  static AppError parse(std::string text) { return {ErrorKind::Parse, std::move(text)}; }
  static AppError auth(std::string text) { return {ErrorKind::Auth, std::move(text)}; }
  static AppError account_not_found() { return {ErrorKind::AccountNotFound, {}}; }
  static AppError folder_not_found() { return {ErrorKind::FolderNotFound, {}}; }
  static AppError message_not_found() { return {ErrorKind::MessageNotFound, {}}; }
  static AppError network(std::string text) { return {ErrorKind::Network, std::move(text)}; }
  static AppError invalid_op(std::string text) { return {ErrorKind::InvalidOp, std::move(text)}; }

  bool is_not_found() const {
    return kind == ErrorKind::AccountNotFound || kind == ErrorKind::FolderNotFound ||
           kind == ErrorKind::MessageNotFound;
  }
};

template <typename T>
using Result = tl::expected<T, AppError>;
using Unexpected = tl::unexpected<AppError>;

inline Unexpected fail(AppError e) { return Unexpected(std::move(e)); }

// The Display text, used in log lines and wherever an error's text is passed on.
std::string app_error_display(const AppError& error);

struct ErrorPayload {
  std::string code;
  std::string message;
  bool operator==(const ErrorPayload&) const = default;
};

// Logs "Ошибка команды: {}" (DEBUG for not-found kinds, WARN otherwise) and maps to the payload.
ErrorPayload app_error_to_payload(const AppError& error);
ErrorPayload error_payload_new(std::string_view code, std::string_view message);
ErrorPayload error_payload_with_message(std::string_view code, std::string message);
nlohmann::ordered_json error_payload_to_json(const ErrorPayload& payload);

template <typename T>
using PayloadResult = tl::expected<T, ErrorPayload>;

}  // namespace astel
