#include "shell/default_handler.h"

namespace astel {

tl::expected<void, std::string> open_uri_with_default_handler(const std::string& uri, GAppLaunchContext* context) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), context, &err)) return {};
  std::string msg = err ? err->message : "не удалось открыть";
  if (err) g_error_free(err);
  return tl::unexpected(msg);
}

tl::expected<void, std::string> open_file_with_default_handler(std::string_view path, GAppLaunchContext* context) {
  if (path.find('\0') != std::string_view::npos) return tl::unexpected(std::string("недопустимый путь"));
  std::string p(path);
  GFile* file = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(file);
  auto r = open_uri_with_default_handler(uri, context);
  g_free(uri);
  g_object_unref(file);
  return r;
}

}  // namespace astel
