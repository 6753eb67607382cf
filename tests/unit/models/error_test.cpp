/*
 * Checks how each AppError kind becomes an ErrorPayload of code and user message, and that the
 * conversion writes exactly one log line at the kind's level, under the module
 * "astel_lib::models::error", as "Ошибка команды: " followed by the same text app_error_display
 * returns. Not-found kinds log at debug, so an info filter drops them. Payloads built directly,
 * without an AppError, are never logged and serialise with the code key ahead of the message.
 */
#include <gtest/gtest.h>

#include "models/error.h"
#include "unit/util/log_capture.h"

namespace astel {
namespace {

// When display is null the loop expects the database display built from long_sqlite instead of a
// literal.
struct Case {
  AppError error;
  const char* code;
  const char* message;
  const char* display;
  spdlog::level::level_enum level;
};

TEST(AppErrorToPayload, MapsEveryKindAndLogsAtItsLevel) {
  // With 500 characters the payload message stays the fixed "Ошибка базы данных", while the
  // display and the log line still carry the whole text.
  const std::string long_sqlite(500, 'x');
  const Case cases[] = {
      {AppError::database(long_sqlite), "DB_ERROR", "Ошибка базы данных", nullptr, spdlog::level::warn},
      {AppError::database("disk I/O error"), "DB_ERROR", "Ошибка базы данных", "Ошибка базы данных: disk I/O error",
       spdlog::level::warn},
      {AppError::io("No such file"), "IO_ERROR", "Ошибка файловой системы", "Ошибка ввода-вывода: No such file",
       spdlog::level::warn},
      {AppError::imap("IMAP: BAD"), "IMAP_ERROR", "Ошибка соединения с почтовым сервером", "Ошибка IMAP: IMAP: BAD",
       spdlog::level::warn},
      {AppError::smtp("550"), "SMTP_ERROR", "Ошибка отправки письма", "Ошибка SMTP: 550", spdlog::level::warn},
      {AppError::parse("bad mime"), "PARSE_ERROR", "Не удалось разобрать письмо", "Ошибка парсинга письма: bad mime",
       spdlog::level::warn},
      {AppError::auth("Неверный пароль"), "AUTH_ERROR", "Неверный пароль", "Ошибка аутентификации: Неверный пароль",
       spdlog::level::warn},
      {AppError::auth(""), "AUTH_ERROR", "", "Ошибка аутентификации: ", spdlog::level::warn},
      {AppError::account_not_found(), "NOT_FOUND", "Аккаунт не найден", "Аккаунт не найден", spdlog::level::debug},
      {AppError::folder_not_found(), "NOT_FOUND", "Папка не найдена", "Папка не найдена", spdlog::level::debug},
      {AppError::message_not_found(), "NOT_FOUND", "Письмо не найдено", "Письмо не найдено", spdlog::level::debug},
      {AppError::network("timeout"), "NETWORK_ERROR", "timeout", "Сетевая ошибка: timeout", spdlog::level::warn},
      {AppError::invalid_op("T"), "INVALID_OP", "T", "Недопустимая операция: T", spdlog::level::warn},
  };
  // Network, invalid-op and auth errors pass their own text through as the payload message, so an
  // empty auth text gives an empty message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh sink for each case, capturing from trace, records the debug lines of NOT_FOUND and
    // counts only this case's conversion.
    auto sink = testing::capture_logs("trace");
    auto p = app_error_to_payload(c.error);
    EXPECT_EQ(p, (ErrorPayload{c.code, c.message}));
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].module, "astel_lib::models::error");
    std::string display = c.display ? c.display : "Ошибка базы данных: " + long_sqlite;
    EXPECT_EQ(lines[0].message, "Ошибка команды: " + display);
    EXPECT_EQ(app_error_display(c.error), display);
  }
}

// Under an info filter the debug line of NOT_FOUND is dropped; the network error's warn line still
// arrives, which shows the sink itself works.
TEST(AppErrorToPayload, NotFoundIsSilentUnderInfoFilter) {
  auto sink = testing::capture_logs("info");
  EXPECT_EQ(app_error_to_payload(AppError::message_not_found()), (ErrorPayload{"NOT_FOUND", "Письмо не найдено"}));
  EXPECT_TRUE(sink->lines().empty());
  app_error_to_payload(AppError::network("x"));
  EXPECT_EQ(sink->lines().size(), 1u);
}

TEST(ErrorPayload, BuildersAndJsonKeyOrder) {
  auto sink = testing::capture_logs("trace");
  EXPECT_EQ(error_payload_new("BAD_URL", "Недопустимая ссылка"), (ErrorPayload{"BAD_URL", "Недопустимая ссылка"}));
  EXPECT_EQ(error_payload_with_message("DIALOG", "Диалог закрылся: x"), (ErrorPayload{"DIALOG", "Диалог закрылся: x"}));
  EXPECT_EQ(error_payload_to_json({"EMPTY", "Адресная книга пуста"}).dump(),
            R"({"code":"EMPTY","message":"Адресная книга пуста"})");
  // Nothing was logged by the three builders above.
  EXPECT_TRUE(sink->lines().empty());  // direct payloads are not logged
}

}  // namespace
}  // namespace astel
