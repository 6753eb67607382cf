#include "shell/default_handler.h"

#include <gio/gdesktopappinfo.h>

#include "util/user_files.h"

namespace astel {
namespace {

// Runs in the started program's process before exec: it gets the user's umask, not the program's own.
void child_setup(gpointer) { restore_user_umask(); }

// The handler GIO's own default launch would pick: the URI scheme's, else the file type's.
GAppInfo* default_handler_for(const std::string& uri, GError** err) {
  GAppInfo* info = nullptr;
  if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
    if (scheme[0] != '\0') info = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (info) return info;
  GFile* file = g_file_new_for_uri(uri.c_str());
  info = g_file_query_default_handler(file, nullptr, err);
  g_object_unref(file);
  return info;
}

}  // namespace

tl::expected<void, std::string> open_uri_with_default_handler(const std::string& uri, GAppLaunchContext* context) {
  GError* err = nullptr;
  GAppInfo* info = default_handler_for(uri, &err);
  bool launched = false;
  if (info) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    // A desktop entry is spawned by us, so the child set-up can give it the user's umask; any other kind
    // of handler is started by GIO as it would be.
    launched = G_IS_DESKTOP_APP_INFO(info)
                   ? g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info), &uris, context,
                                                               G_SPAWN_SEARCH_PATH, child_setup, nullptr, nullptr,
                                                               nullptr, &err)
                   : g_app_info_launch_uris(info, &uris, context, &err);
    g_object_unref(info);
  }
  if (launched) return {};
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
