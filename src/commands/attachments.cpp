#include "commands/attachments.h"

#include <filesystem>
#include <system_error>

#include "core/reading/attachments.h"
#include "ports/shell_port.h"
#include "storage/messages.h"
#include "storage/settings.h"
#include "util/log.h"
#include "util/private_files.h"
#include "util/text.h"
#include "util/try.h"
#include "util/user_files.h"

namespace astel {
namespace {

namespace fs = std::filesystem;

auto& logger() { return log::module("astel_lib::commands::attachments"); }

// Numbers tried after the plain name before giving up.
constexpr unsigned kMaxNumbered = 9999;

tl::unexpected<ErrorPayload> failed(const AppError& e) { return tl::unexpected(app_error_to_payload(e)); }

AppError io_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return AppError::io(what + " " + path.string() + ": " + ec.message());
}

// downloadDir when it is set and can be created, else the desktop's download folder.
fs::path download_folder(Database& db) {
  std::optional<std::string> configured = stored_download_dir(db);
  if (!configured || trim_whitespace(*configured).empty()) return default_download_dir();
  // A NUL would cut the path short.
  if (configured->find('\0') == std::string::npos && make_user_dirs(*configured)) return *configured;
  logger().warn("Папка загрузок из настроек недоступна ({}), сохраняем в системную", *configured);
  return default_download_dir();
}

// The first free name in folder, or the attachment's own earlier file, written with content. The file is
// the user's, in the folder they save to: the mode their umask gives.
Result<fs::path> write_without_replacing(const fs::path& folder, const std::string& name, const std::string& content,
                                         const std::optional<std::string>& own_path) {
  for (unsigned n = 0; n <= kMaxNumbered; ++n) {
    fs::path path = folder / (n == 0 ? name : numbered_file_name(name, n));
    bool own = own_path && *own_path == path.string();
    auto written =
        write_file_with_mode(path, content, own ? FileWrite::Replace : FileWrite::CreateNew, user_file_mode());
    if (written) return path;
    if (own || written.error() != std::errc::file_exists) return fail(io_error("Не удалось записать файл", path, written.error()));
  }
  return fail(AppError::io("Все имена заняты в папке " + folder.string() + " для " + name));
}

}  // namespace

PayloadResult<std::string> attachments_download(Database& db, PoolRegistry& pools, int64_t attachment_id) {
  FetchedAttachment attachment = ASTEL_TRY(fetch_attachment(db, pools, attachment_id));
  fs::path folder = download_folder(db);
  if (auto made = make_user_dirs(folder); !made) {
    return failed(io_error("Не удалось создать папку", folder, made.error()));
  }

  auto path = write_without_replacing(folder, sanitize_file_name(attachment.name), attachment.content,
                                      attachment.saved_path);
  if (!path) return failed(path.error());
  std::string text = path->string();
  if (auto stored = set_attachment_path(db, attachment_id, text); !stored) return failed(stored.error());
  logger().info("Вложение {} сохранено: {}", attachment_id, text);
  return text;
}

PayloadResult<void> attachments_open(Database& db, PoolRegistry& pools, ShellPort& shell, const fs::path& data_folder,
                                     int64_t attachment_id) {
  FetchedAttachment attachment = ASTEL_TRY(fetch_attachment(db, pools, attachment_id));
  fs::path folder = data_folder / "attachments";
  if (auto made = make_private_dir(folder); !made) return failed(io_error("Не удалось создать папку", folder, made.error()));

  std::string prefix = std::to_string(attachment_id) + "_";
  fs::path path = folder / (prefix + sanitize_file_name(attachment.name, kMaxFileNameBytes - prefix.size()));
  if (auto written = write_private_file(path, attachment.content, FileWrite::Replace); !written) {
    return failed(io_error("Не удалось записать файл", path, written.error()));
  }
  if (auto stored = set_attachment_path(db, attachment_id, path.string()); !stored) return failed(stored.error());
  // The desktop's own reason says what to fix (no handler for the type, a handler that would not start).
  if (auto shown = shell.open_path(path.string()); !shown) {
    std::string reason(trim_whitespace(shown.error()));
    if (reason.empty()) reason = "программа для него не нашлась или не запустилась";
    return failed(AppError::invalid_op("Не удалось открыть файл: " + reason));
  }
  logger().info("Вложение {} открыто", attachment_id);
  return {};
}

}  // namespace astel
