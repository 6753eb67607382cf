#include "shell/gtk/gtk_shell.h"

#include <libnotify/notify.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "shell/autostart_entry.h"
#include "shell/default_handler.h"
#include "shell/gtk/main_window.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/user_files.h"

namespace astel::gtk {
namespace {

gboolean run_posted(gpointer p) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
  (*fn)();
  return G_SOURCE_REMOVE;
}

std::string own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("astel") : p.string();
}

// The default handler gets the URI as one argument; no shell is involved.
tl::expected<void, std::string> launch_uri(const std::string& uri) {
  GdkAppLaunchContext* lc = gdk_display_get_app_launch_context(gdk_display_get_default());
  auto r = open_uri_with_default_handler(uri, G_APP_LAUNCH_CONTEXT(lc));
  g_object_unref(lc);
  return r;
}

// "*.vcf" in any letter case: the filter's patterns are matched case-sensitively.
std::string any_case_pattern(const std::string& extension) {
  std::string p = "*.";
  for (char c : extension) {
    if (is_ascii_alpha(c)) {
      p += '[';
      p += ascii_lower(c);
      p += ascii_upper(c);
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

void add_file_filter(GtkFileChooser* chooser, const FileFilter& filter) {
  if (filter.extensions.empty()) return;
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
  gtk_file_chooser_add_filter(chooser, f);  // takes the filter
}

// While a file dialog is open (UI thread only), the process has the user's umask, so that folders the
// user makes in it are theirs as any other program would make them; once the last one closes, 077 again.
int g_open_dialogs = 0;
void dialog_opens() {
  if (g_open_dialogs++ == 0) restore_user_umask();
}
void dialog_closes() {
  if (--g_open_dialogs == 0) narrow_umask_keeping_users();
}

}  // namespace

void post_to_ui(std::function<void()> fn) {
  // Always through the default context's queue: g_main_context_invoke could run fn on the calling
  // thread while the UI thread is busy outside the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

namespace {
gboolean on_delete(GtkWidget* win, GdkEvent*, gpointer data) {
  if (static_cast<GtkShell*>(data)->ask_close()) return FALSE;  // the window closes and the program ends
  gtk_widget_hide(win);
  return TRUE;
}
}  // namespace

GtkShell::GtkShell(GtkWindow* window, WebKitWebView* view)
    : window_(window), view_(view), ui_thread_(std::this_thread::get_id()) {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

void GtkShell::run_on_ui(std::function<void()> fn) {
  if (on_ui()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto waiter = done->get_future();
  post([&fn, done] {
    fn();
    done->set_value();
  });
  waiter.wait();
}

tl::expected<void, std::string> GtkShell::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return tl::unexpected("invalid event name: " + std::string(event));
  // Validated and written anew: a GVariant string must be valid UTF-8. Ordered, so the page gets the
  // keys in the order the sender wrote them.
  nlohmann::ordered_json payload;
  try {
    payload = nlohmann::ordered_json::parse(payload_json);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position: the library's message quotes the payload, which may carry mail text.
    return tl::unexpected("event payload is not JSON at byte " + std::to_string(e.byte));
  }
  std::string name(event);
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  post([this, name, text] {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
    // Name and payload reach the page as arguments, never as source text.
    webkit_web_view_call_async_javascript_function(
        view_, "const f = window.__astelDeliver; if (f) f(name, payload); return null;", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          auto* ev = static_cast<std::string*>(data);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (v) g_object_unref(v);
          if (err) {
            log::module("astel_lib::shell").debug("Событие {} не доставлено: {}", *ev, err->message);
            g_error_free(err);
          }
          delete ev;
        },
        new std::string(name));
  });
  return {};
}

void GtkShell::show_main_window() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

bool GtkShell::ask_close() {
  std::function<bool()> rule;
  {
    std::lock_guard lock(mu_);
    rule = close_rule_;
  }
  return rule ? rule() : !tray_present();
}

tl::expected<void, std::string> GtkShell::window_show() {
  run_on_ui([this] { show_main_window(); });
  return {};
}

tl::expected<void, std::string> GtkShell::window_hide() {
  run_on_ui([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
  return {};
}

tl::expected<void, std::string> GtkShell::window_minimize() {
  run_on_ui([this] { gtk_window_iconify(window_); });
  return {};
}

tl::expected<void, std::string> GtkShell::window_toggle_maximize() {
  run_on_ui([this] {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  });
  return {};
}

tl::expected<void, std::string> GtkShell::window_close() {
  // As the title bar of a framed window would: delete-event, where the close rule decides.
  run_on_ui([this] { gtk_window_close(window_); });
  return {};
}

tl::expected<void, std::string> GtkShell::window_start_drag() {
  tl::expected<void, std::string> r;
  run_on_ui([this, &r] {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
      r = tl::unexpected(std::string("окно скрыто"));
      return;
    }
    auto p = last_press();
    gtk_window_begin_move_drag(window_, 1, p.x_root, p.y_root, p.time);
  });
  return r;
}

bool GtkShell::window_visible() {
  bool v = false;
  run_on_ui([this, &v] { v = gtk_widget_get_visible(GTK_WIDGET(window_)); });
  return v;
}

void GtkShell::set_close_rule(std::function<bool()> may_close) {
  std::lock_guard lock(mu_);
  close_rule_ = std::move(may_close);
}

// A tray a watcher shows now: without one a hidden window could not be brought back.
bool GtkShell::tray_present() {
  SniTray* t = tray_ready_.load();
  return t != nullptr && t->shown();
}

DialogAnswer GtkShell::run_dialog(std::function<GtkFileChooserNative*()> make) {
  auto answer_of = [](GtkFileChooserNative* dlg, gint response) {
    DialogAnswer a;
    if (response != GTK_RESPONSE_ACCEPT) return a;  // cancelled or dismissed
    // The choice comes as a URI; only a file: URI is a local path.
    char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dlg));
    GError* err = nullptr;
    char* path = uri ? g_filename_from_uri(uri, nullptr, &err) : nullptr;
    g_free(uri);
    if (!path) {
      a.kind = DialogAnswer::Kind::NotLocal;
      a.error = err ? err->message : "файл не выбран";
      if (err) g_error_free(err);
      return a;
    }
    a.kind = DialogAnswer::Kind::Picked;
    a.path = path;
    g_free(path);
    return a;
  };
  if (on_ui()) {
    GtkFileChooserNative* dlg = make();
    dialog_opens();
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg));
    dialog_closes();
    DialogAnswer a = answer_of(dlg, response);
    g_object_unref(dlg);
    return a;
  }
  // The worker waits; the dialog runs in the UI loop and answers from its response signal.
  struct Pending {
    std::promise<DialogAnswer> done;
    std::function<DialogAnswer(GtkFileChooserNative*, gint)> answer_of;
  };
  auto* pending = new Pending{{}, answer_of};
  auto result = pending->done.get_future();
  post([make, pending] {
    GtkFileChooserNative* dlg = make();
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       dialog_closes();
                       p->done.set_value(p->answer_of(GTK_FILE_CHOOSER_NATIVE(d), response));
                       delete p;
                       g_object_unref(d);
                     }),
                     pending);
    dialog_opens();
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  });
  return result.get();
}

DialogAnswer GtkShell::pick_folder(std::string_view title) {
  std::string t(title);
  return run_dialog([this, t] {
    auto* dlg = gtk_file_chooser_native_new(t.empty() ? nullptr : t.c_str(), window_,
                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Выбрать", "Отмена");
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), TRUE);
    return dlg;
  });
}

DialogAnswer GtkShell::pick_open_file(std::string_view title, const FileFilter& filter) {
  std::string t(title);
  return run_dialog([this, t, filter] {
    auto* dlg = gtk_file_chooser_native_new(t.empty() ? nullptr : t.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                            "Открыть", "Отмена");
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), TRUE);
    add_file_filter(GTK_FILE_CHOOSER(dlg), filter);
    return dlg;
  });
}

DialogAnswer GtkShell::pick_save_file(std::string_view title, std::string_view suggested_name,
                                      const FileFilter& filter) {
  std::string t(title), name(suggested_name);
  return run_dialog([this, t, name, filter] {
    auto* dlg = gtk_file_chooser_native_new(t.empty() ? nullptr : t.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                            "Сохранить", "Отмена");
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
    add_file_filter(GTK_FILE_CHOOSER(dlg), filter);
    if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), name.c_str());
    return dlg;
  });
}

tl::expected<void, std::string> GtkShell::open_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return tl::unexpected(std::string("недопустимая ссылка"));
  std::string u(url);
  tl::expected<void, std::string> r;
  run_on_ui([&] { r = launch_uri(u); });
  return r;
}

tl::expected<void, std::string> GtkShell::open_path(std::string_view path) {
  std::string p(path);
  tl::expected<void, std::string> r;
  run_on_ui([&] {
    GdkAppLaunchContext* lc = gdk_display_get_app_launch_context(gdk_display_get_default());
    r = open_file_with_default_handler(p, G_APP_LAUNCH_CONTEXT(lc));
    g_object_unref(lc);
  });
  return r;
}

void GtkShell::notify(std::string_view title, std::string_view body) {
  // libnotify is used from the UI thread only; a notification that cannot be shown is dropped.
  post([t = std::string(title), b = std::string(body)] {
    static bool ready = notify_init("Astel");
    if (!ready) return;
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), "mail-unread");
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      log::module("astel_lib::shell").debug("Не удалось показать уведомление: {}", err ? err->message : "");
      if (err) g_error_free(err);
    }
    g_object_unref(n);
  });
}

tl::expected<bool, std::string> GtkShell::autostart_is_enabled() {
  return autostart_is_enabled_at(autostart_entry_path());
}

tl::expected<void, std::string> GtkShell::autostart_set(bool enabled) {
  return autostart_set_at(autostart_entry_path(), enabled, own_executable());
}

tl::expected<void, std::string> GtkShell::tray_create(std::vector<TrayMenuEntry> menu, TrayHandlers handlers) {
  tl::expected<void, std::string> r;
  run_on_ui([&] {
    if (tray_) {
      r = tl::unexpected(std::string("иконка в трее уже есть"));
      return;
    }
    auto made = SniTray::create(std::move(menu), std::move(handlers));
    if (!made) {
      r = tl::unexpected(made.error());
      return;
    }
    tray_ = std::move(*made);
    tray_ready_ = tray_.get();
  });
  return r;
}

void GtkShell::set_tray_tooltip(std::string_view text) {
  post([this, t = std::string(text)] {
    if (tray_) tray_->set_tooltip(t);
  });
}

void GtkShell::exit(int code) {
  // Workers and watchers end with the process; nothing is stopped one by one.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace astel::gtk
