// What the desktop checks share: the real window as the program wires it, running a script in its
// page, waiting for a condition, and one "ok - ..." or "not ok - ..." line a check.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "commands/context.h"
#include "core/net/tls_settings.h"
#include "shell/bridge.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/web_view.h"
#include "shell/update_services.h"
#include "util/task_pool.h"

namespace astel::test {

// Polls pred every 100 ms for at most limit; its last answer.
template <typename Pred>
bool wait_for(std::chrono::milliseconds limit, Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// Runs a script in the page's main world on the UI thread (call from another thread); its value as
// JSON, or nothing when it failed or took over 10 s. A promise is not waited for.
inline std::optional<std::string> eval_in_page(WebKitWebView* view, const std::string& script) {
  using Done = std::shared_ptr<std::promise<std::optional<std::string>>>;
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  gtk::post_to_ui([view, script, done] {
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Done> p(static_cast<Done*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (v == nullptr) {
            if (err) g_error_free(err);
            (*p)->set_value(std::nullopt);
            return;
          }
          char* json = jsc_value_to_json(v, 0);
          (*p)->set_value(json ? std::optional<std::string>(json) : std::nullopt);
          g_free(json);
          g_object_unref(v);
        },
        new Done(done));
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The state of one check program, shared by its activate handler and its checks' thread.
struct PageCheck {
  AppContext* ctx = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  gtk::GtkShell* shell = nullptr;
  std::atomic<bool> window_gone{false};
  std::atomic<int> failed{0};
  std::promise<void> finished;  // set by checks that end before the window does

  void report(bool ok, const std::string& what) {
    std::cout << (ok ? "ok - " : "not ok - ") << what << std::endl;
    if (!ok) ++failed;
  }

  template <typename Pred>
  bool wait_for(std::chrono::seconds limit, Pred pred) {
    return test::wait_for(limit, pred);
  }

  std::optional<std::string> eval(const std::string& script) { return eval_in_page(view, script); }

  // On activate: the context, the web view answering every command, the main window and the shell,
  // wired as the program's own entry point does (no mail services, no set-up: the caller's part).
  // They live until the process ends; window_gone is set once the window is destroyed.
  void open_window(GtkApplication* app) {
    ctx = new AppContext;
    ctx->tasks = new TaskPool;
    auto* services = new UpdateServices(shipped_updater_config(net::tls_settings_shipped()), {});
    AppContext* c = ctx;
    view = gtk::create_web_view(
        new_bridge_key(),
        [c, services](const InvokeRequest& req, ReplySink reply) { invoke_command(*c, *services, req, std::move(reply)); },
        gtk::post_to_ui);
    window = gtk::create_main_window(app, view);
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer gone) { static_cast<std::atomic<bool>*>(gone)->store(true); }),
                     &window_gone);
    shell = new gtk::GtkShell(window, view);
    ctx->shell = shell;
  }

  // Then: the program's set-up hook with args, and `checks` on a thread of their own. A set-up that
  // fails is reported, and the process ends with 1.
  void start(const std::vector<std::string>& args, void (*checks)()) {
    if (auto r = setup(*ctx, args); !r) {
      report(false, "set-up: " + r.error());
      std::fflush(nullptr);
      std::_Exit(1);
    }
    std::thread(checks).detach();
  }

  // After the application's loop: waits up to limit for `finished`, prints "<name>: passed|failed" and
  // ends the process with 0 when every check held (the set-up's threads end with it).
  [[noreturn]] void exit_when_finished(std::chrono::seconds limit, const std::string& name) {
    if (finished.get_future().wait_for(limit) != std::future_status::ready) report(false, "the checks end");
    std::cout << name << ": " << (failed ? "failed" : "passed") << std::endl;
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : 0);
  }
};

// Runs a GtkApplication of its own id until its window goes; it sees only the program's name, since
// the checks take no options. activate(GtkApplication*, gpointer) opens the window.
inline void run_application(const char* id, GCallback activate, char* program) {
  GtkApplication* app = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", activate, nullptr);
  char* only_name[] = {program, nullptr};
  g_application_run(G_APPLICATION(app), 1, only_name);
}

}  // namespace astel::test
