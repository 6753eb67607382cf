/*
 * Exports the address book to a vCard file and imports one, with the shell's file dialogs choosing
 * the path. chosen_path turns each dialog answer into a path, none for a cancel, or a DIALOG
 * error. Export builds every card before asking for a path. Import reads a size-bounded regular
 * file and then upserts each parsed entry as a manual contact.
 */
#include "commands/contacts_vcf.h"

#include "core/contacts/vcard.h"
#include "ports/shell_port.h"
#include "storage/contacts.h"
#include "util/file.h"
#include "util/log.h"
#include "util/time.h"
#include "util/user_files.h"
#include "util/utf8.h"

namespace astel {
namespace {

auto& logger() { return log::module("astel_lib::commands::contacts"); }

// The chosen path; none when the user cancelled.
PayloadResult<std::optional<std::string>> chosen_path(const DialogAnswer& answer) {
  // NotLocal and Closed both fail with DIALOG but with different texts; Closed leaves the switch
  // and reaches the final return.
  switch (answer.kind) {
    case DialogAnswer::Kind::Picked: return std::optional<std::string>(answer.path);
    case DialogAnswer::Kind::Cancelled: return std::optional<std::string>();
    case DialogAnswer::Kind::NotLocal:
      return tl::unexpected(error_payload_with_message("DIALOG", "Некорректный путь: " + answer.error));
    case DialogAnswer::Kind::Closed: break;
  }
  return tl::unexpected(error_payload_with_message("DIALOG", "Диалог закрылся: " + answer.error));
}

// Without a shell there is no window to show a dialog in, so both commands fail with DIALOG.
PayloadResult<std::optional<std::string>> no_window() {
  return tl::unexpected(error_payload_new("DIALOG", "Диалог закрылся: нет окна"));
}

ErrorPayload io_failure(const std::string& path, const std::string& why) {
  // The path may not be valid UTF-8, so it is converted before going into the error text.
  return app_error_to_payload(AppError::io(to_valid_utf8(path) + ": " + why));
}

}  // namespace

FileFilter vcard_file_filter(std::vector<std::string> extensions) {
  return FileFilter{"Контакты vCard", std::move(extensions)};
}

PayloadResult<std::optional<std::string>> contacts_export_vcf(Database& db, ShellPort* shell) {
  auto contacts = list_contacts(db);
  if (!contacts) return tl::unexpected(app_error_to_payload(contacts.error()));
  // An empty book fails with EMPTY before any dialog opens.
  if (contacts->empty()) return tl::unexpected(error_payload_new("EMPTY", "Адресная книга пуста"));
  std::string text;
  for (const auto& c : *contacts) text += vcard_card(c);

  if (shell == nullptr) return no_window();
  // The dialog gets no starting folder and a suggested file name, and offers only the .vcf
  // extension.
  auto path = chosen_path(shell->pick_save_file("", "astel-contacts.vcf", vcard_file_filter({"vcf"})));
  // Passes both a dialog error and a cancel (an empty optional) through unchanged.
  if (!path || !*path) return path;

  // The file is the user's, where they chose it: their umask's mode, not the program's own.
  if (auto written = replace_whole_file(**path, text, user_file_mode()); !written) {
    // The error text from the write is kept, prefixed by the path.
    return tl::unexpected(io_failure(**path, written.error()));
  }
  logger().info("Экспорт vCard: {} контактов", contacts->size());
  // Answers the saved path, converted to valid UTF-8 for the page.
  return std::optional<std::string>(to_valid_utf8(**path));
}

PayloadResult<uint64_t> contacts_import_vcf(Database& db, ShellPort* shell) {
  if (shell == nullptr) return tl::unexpected(no_window().error());
  auto path = chosen_path(shell->pick_open_file("", vcard_file_filter({"vcf", "vcard"})));
  if (!path) return tl::unexpected(path.error());
  // A cancelled dialog answers 0 contacts saved, not an error.
  if (!*path) return 0;

  // The read is bounded by kMaxVcardImportBytes, and its error kinds map to the texts below.
  auto bytes = read_regular_file(**path, kMaxVcardImportBytes);
  if (!bytes) {
    const std::string shown = to_valid_utf8(**path);
    switch (bytes.error().kind) {
      case FileReadError::Kind::NotRegular:
        return tl::unexpected(error_payload_new("INVALID", "Можно импортировать только обычный файл: " + shown));
      case FileReadError::Kind::TooLarge:
        // The limit is shown in whole MB by shifting right 20 bits, so a limit of 5 << 20 bytes
        // prints 5.
        return tl::unexpected(error_payload_new("INVALID", "Файл больше " + std::to_string(kMaxVcardImportBytes >> 20) + " МБ, это не адресная книга: " + shown));
      // Os errors fall through to an I/O error that carries the system text.
      case FileReadError::Kind::Os: break;
    }
    return tl::unexpected(io_failure(**path, bytes.error().text));
  }

  // One timestamp is used for the whole import, so every contact saved in it gets the same time.
  const int64_t now = unix_now();
  uint64_t saved = 0;
  for (const auto& entry : parse_vcards(*bytes)) {
    // A failed upsert is skipped without stopping the import, and only successes are counted: a
    // file of 10 cards with 2 failures answers 8.
    if (upsert_manual_contact(db, entry.email, entry.name, entry.note, now)) ++saved;
  }
  logger().info("Импорт vCard: сохранено {} контактов", saved);
  return saved;
}

}  // namespace astel
