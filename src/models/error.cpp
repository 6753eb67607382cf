/*
 * Gives each AppError two texts: a full one for logs and for passing errors on, and the payload a
 * failing command sends to the page. The payload keeps the detail only for Auth, Network and
 * InvalidOp. The other kinds send a fixed message, so their detail appears only in the log line
 * that app_error_to_payload writes first.
 */
#include "models/error.h"

#include "util/log.h"

namespace astel {

std::string app_error_display(const AppError& e) {
  switch (e.kind) {
    case ErrorKind::Database: return "Ошибка базы данных: " + e.detail;
    case ErrorKind::Io: return "Ошибка ввода-вывода: " + e.detail;
    case ErrorKind::Imap: return "Ошибка IMAP: " + e.detail;
    case ErrorKind::Smtp: return "Ошибка SMTP: " + e.detail;
    case ErrorKind::Parse: return "Ошибка парсинга письма: " + e.detail;
    case ErrorKind::Auth: return "Ошибка аутентификации: " + e.detail;
    // The not-found kinds ignore detail, which their factories leave empty.
    case ErrorKind::AccountNotFound: return "Аккаунт не найден";
    case ErrorKind::FolderNotFound: return "Папка не найдена";
    case ErrorKind::MessageNotFound: return "Письмо не найдено";
    case ErrorKind::Network: return "Сетевая ошибка: " + e.detail;
    case ErrorKind::InvalidOp: return "Недопустимая операция: " + e.detail;
  }
  // Reached only for a kind value outside the listed enumerators; the bare detail is returned.
  return e.detail;
}

ErrorPayload app_error_to_payload(const AppError& e) {
  auto& log = log::module("astel_lib::models::error");
  // Not-found kinds log at DEBUG, every other kind at WARN. Example: AppError::database("locked")
  // logs "Ошибка команды: Ошибка базы данных: locked" at WARN and returns {"DB_ERROR","Ошибка базы
  // данных"}.
  if (e.is_not_found()) {
    log.debug("Ошибка команды: {}", app_error_display(e));
  } else {
    log.warn("Ошибка команды: {}", app_error_display(e));
  }
  switch (e.kind) {
    case ErrorKind::Database: return {"DB_ERROR", "Ошибка базы данных"};
    case ErrorKind::Io: return {"IO_ERROR", "Ошибка файловой системы"};
    case ErrorKind::Imap: return {"IMAP_ERROR", "Ошибка соединения с почтовым сервером"};
    case ErrorKind::Smtp: return {"SMTP_ERROR", "Ошибка отправки письма"};
    case ErrorKind::Parse: return {"PARSE_ERROR", "Не удалось разобрать письмо"};
    case ErrorKind::Auth: return {"AUTH_ERROR", e.detail};
    // All three not-found kinds share the code NOT_FOUND and differ only in message.
    case ErrorKind::AccountNotFound: return {"NOT_FOUND", "Аккаунт не найден"};
    case ErrorKind::FolderNotFound: return {"NOT_FOUND", "Папка не найдена"};
    case ErrorKind::MessageNotFound: return {"NOT_FOUND", "Письмо не найдено"};
    case ErrorKind::Network: return {"NETWORK_ERROR", e.detail};
    case ErrorKind::InvalidOp: return {"INVALID_OP", e.detail};
  }
  return {"INVALID_OP", e.detail};
}

ErrorPayload error_payload_new(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

ErrorPayload error_payload_with_message(std::string_view code, std::string message) {
  return {std::string(code), std::move(message)};
}

nlohmann::ordered_json error_payload_to_json(const ErrorPayload& p) {
  // ordered_json keeps insertion order, so code is always written before message.
  nlohmann::ordered_json j;
  j["code"] = p.code;
  j["message"] = p.message;
  return j;
}

}  // namespace astel
