#include "commands/settings.h"

#include "ports/shell_port.h"
#include "storage/settings.h"
#include "util/try.h"

namespace astel {

Result<Settings> settings_get(Database& db) {
  auto text = ASTEL_TRY(load_settings_json(db));
  if (!text) return Settings{};
  // An unreadable row is not an error: the page gets the defaults and may save over it.
  auto stored = settings_from_text(*text);
  return stored ? *stored : Settings{};
}

PayloadResult<void> settings_set(Database& db, const Settings& settings) {
  auto text = serialize_settings(settings);
  if (!text) return tl::unexpected(error_payload_with_message("SERIALIZE", text.error()));
  auto stored = store_settings_json(db, *text);
  if (!stored) return tl::unexpected(app_error_to_payload(stored.error()));
  return {};
}

PayloadResult<std::optional<std::string>> settings_pick_download_dir(ShellPort* shell) {
  if (shell == nullptr) return tl::unexpected(error_payload_new("DIALOG", "Диалог закрылся: нет окна"));
  DialogAnswer answer = shell->pick_folder("Папка для загрузок");
  switch (answer.kind) {
    case DialogAnswer::Kind::Picked: return std::optional<std::string>(answer.path);
    case DialogAnswer::Kind::Cancelled: return std::optional<std::string>();
    case DialogAnswer::Kind::Closed:
    case DialogAnswer::Kind::NotLocal: break;  // a folder that is no local path is no answer either
  }
  return tl::unexpected(error_payload_with_message("DIALOG", "Диалог закрылся: " + answer.error));
}

}  // namespace astel
