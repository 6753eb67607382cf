// Moving the address book to and from vCard files the user picks in the desktop's file dialogs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/error.h"

namespace astel {

class Database;
class ShellPort;
struct FileFilter;

// The filter "Контакты vCard" with the given extensions.
FileFilter vcard_file_filter(std::vector<std::string> extensions);

// Writes every contact as one vCard 3.0 file at the place the user picks (proposed name
// "astel-contacts.vcf"), replacing what was there only once the whole file is written; answers the
// path, or none when cancelled.
// EMPTY "Адресная книга пуста" before any dialog when there is no contact; DIALOG "Диалог закрылся: {e}"
// when no answer came, "Некорректный путь: {reason}" for a choice that is no local file; IO_ERROR when
// the file cannot be written.
PayloadResult<std::optional<std::string>> contacts_export_vcf(Database& db, ShellPort* shell);

// No address book comes near this; a bigger file is not read into memory.
inline constexpr std::size_t kMaxVcardImportBytes = 64 * 1024 * 1024;

// Reads the vCard file the user picks and saves each address in it as a manual contact; answers how
// many were saved (0 when cancelled). A contact that cannot be saved is skipped. INVALID for a choice
// that is not a regular file or is larger than kMaxVcardImportBytes; IO_ERROR when it cannot be read.
PayloadResult<uint64_t> contacts_import_vcf(Database& db, ShellPort* shell);

}  // namespace astel
