// astel: the desktop program. One instance per user: a second start hands over to the first one,
// which shows its window, and exits 0 (two instances on one database would send queued mail twice).
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/services.h"
#include "app/setup.h"
#include "commands/context.h"
#include "shell/bridge.h"
#include "shell/update_services.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/web_view.h"
#include "util/task_pool.h"
#include "util/user_files.h"

namespace astel {
namespace {

constexpr const char* kApplicationId = "app.astel.Astel";

struct Program {
  std::vector<std::string> args;
  std::vector<std::string> argv;  // argv[0] included, for a relaunch after an update
  gtk::GtkShell* shell = nullptr;  // set on the first activation
  int exit_code = 0;
};

// The end of a start that could not build the application: the reason on standard error, exit code 1.
int start_failed(const std::string& why) {
  std::cerr << "Ошибка при запуске приложения Astel: " << why << std::endl;
  return 1;
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* prog = static_cast<Program*>(data);
  if (prog->shell) {  // a second start asked for the window
    prog->shell->show_main_window();
    return;
  }
  // Lives until the process ends, like the services the workers hold.
  auto* ctx = new AppContext;
  try {
    ctx->tasks = new TaskPool;
    provide_mail_services(*ctx, net::tls_settings_shipped());
    auto* services = new UpdateServices(shipped_updater_config(net::tls_settings_shipped()), prog->argv);
    std::string key = new_bridge_key();
    WebKitWebView* view = gtk::create_web_view(
        key,
        [ctx, services](const InvokeRequest& req, ReplySink reply) {
          invoke_command(*ctx, *services, req, std::move(reply));
        },
        gtk::post_to_ui);
    GtkWindow* window = gtk::create_main_window(app, view);
    prog->shell = new gtk::GtkShell(window, view);
    ctx->shell = prog->shell;
  } catch (const std::exception& e) {  // the standard library's allocation and thread failures
    prog->exit_code = start_failed(e.what());
    g_application_quit(G_APPLICATION(app));
    return;
  }

  if (auto r = setup(*ctx, prog->args); !r) {
    std::cerr << "Failed to setup app: " << r.error() << std::endl;
    prog->exit_code = 1;
    g_application_quit(G_APPLICATION(app));
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // What the program and WebKit's helper processes (which inherit this) create, the page's storage and
  // WebKit's databases under the data folder among it, is the user's alone. The programs it starts and
  // what the user saves where they chose get the user's own umask back.
  narrow_umask_keeping_users();
  Program prog;
  prog.args.assign(argv + 1, argv + argc);
  prog.argv.assign(argv, argv + argc);
  // Checked here: GTK's own start-up would end the process with only a warning of its own.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (display == nullptr) display = std::getenv("DISPLAY");
    return start_failed(std::string("не удалось открыть дисплей") + (display ? std::string(" ") + display : ""));
  }
  GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &prog);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &err)) {
    std::string why = err ? err->message : "не удалось зарегистрировать приложение";
    if (err) g_error_free(err);
    return start_failed(why);
  }
  // Our own arguments (--minimized) are not GApplication options; it only gets the program name.
  char* only_name[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, only_name);
  if (prog.exit_code != 0) status = prog.exit_code;
  std::fflush(nullptr);
  std::_Exit(status);  // worker threads end with the process
}

}  // namespace astel

int main(int argc, char** argv) { return astel::run(argc, argv); }
