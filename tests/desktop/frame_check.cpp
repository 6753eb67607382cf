// The frameless window's own frame, in the real window under a window manager (openbox), driven by
// real pointer input (xdotool) on the page's title bar: the maximise button sets and clears
// _NET_WM_STATE's maximised states, a press on the bar drags the window, a press on the border resizes
// it, the minimise button iconifies it, and the close button hides it while a tray is shown and
// minimizeToTray is not false, and ends the program once it is false. Run by tests/desktop/smoke.sh.
// Prints one "ok - ..." or "not ok - ..." line a check and "frame check: passed|failed" at the end.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/setup.h"
#include "commands/context.h"
#include "core/net/tls_settings.h"
#include "desktop/page_check.h"
#include "desktop/sni_watcher.h"
#include "shell/bridge.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/web_view.h"
#include "shell/update_services.h"
#include "storage/settings.h"
#include "util/task_pool.h"

namespace astel {
namespace {

using namespace std::chrono_literals;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Check {
  test::SniWatcher watcher;
  AppContext* ctx = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  gtk::GtkShell* shell = nullptr;
  std::atomic<bool> window_gone{false};
  std::atomic<int> failed{0};
  std::promise<void> finished;

  void report(bool ok, const std::string& what) {
    std::cout << (ok ? "ok - " : "not ok - ") << what << std::endl;
    if (!ok) ++failed;
  }

  template <typename Pred>
  bool wait_for(std::chrono::seconds limit, Pred pred) {
    return test::wait_for(limit, pred);
  }

  // A command line of fixed words and numbers only; its output.
  static std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 512> buf{};
      while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
      ::pclose(p);
    }
    return out;
  }

  std::optional<std::string> eval(const std::string& script) { return test::eval_in_page(view, script); }

  // The window's frame on the screen, as the window manager placed it.
  Rect frame() {
    Rect r;
    shell->run_on_ui([&] {
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
      if (w == nullptr) return;
      gdk_window_get_origin(w, &r.x, &r.y);
      r.w = gdk_window_get_width(w);
      r.h = gdk_window_get_height(w);
    });
    return r;
  }
  std::string xid() {
    unsigned long id = 0;
    shell->run_on_ui([&] {
      if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window))) id = gdk_x11_window_get_xid(w);
    });
    return std::to_string(id);
  }
  std::string net_wm_state() { return run("xprop -id " + xid() + " _NET_WM_STATE 2>&1"); }
  bool maximised() {
    auto s = net_wm_state();
    return s.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           s.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  }

  // Clicks the centre of a title-bar element, found by its test id.
  bool click(const std::string& test_id) {
    auto box = eval("(() => { const r = document.querySelector('[data-testid=" + test_id +
                    "]').getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
    if (!box) return false;
    int bx = 0, by = 0;
    if (std::sscanf(box->c_str(), "[%d,%d]", &bx, &by) != 2) return false;
    Rect f = frame();
    run("xdotool mousemove " + std::to_string(f.x + bx) + " " + std::to_string(f.y + by) + " click 1");
    return true;
  }
  // Presses at (x, y) on the screen, moves by (dx, dy) in steps and lets go.
  static void press_and_move(int x, int y, int dx, int dy) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
    std::this_thread::sleep_for(300ms);
    for (int i = 1; i <= 5; ++i) {
      run("xdotool mousemove " + std::to_string(x + dx * i / 5) + " " + std::to_string(y + dy * i / 5));
      std::this_thread::sleep_for(100ms);
    }
    run("xdotool mouseup 1");
    std::this_thread::sleep_for(500ms);
  }

  void run_checks() {
    bool ready = wait_for(60s, [&] {
      return eval("document.querySelector('[data-testid=titlebar]') !== null") == "true" && frame().w > 0;
    });
    report(ready, "the page shows its title bar in the mapped window");
    if (!ready) return finish();
    report(wait_for(10s, [&] { return watcher.item().has_value(); }), "the tray is shown");
    std::this_thread::sleep_for(1s);

    click("maximize");
    report(wait_for(5s, [&] { return maximised(); }), "the maximise button maximises (_NET_WM_STATE)");
    click("maximize");
    report(wait_for(5s, [&] { return !maximised(); }), "pressed again, it restores the window");
    std::this_thread::sleep_for(500ms);

    Rect before = frame();
    press_and_move(before.x + 150, before.y + 20, 120, 90);
    Rect moved = frame();
    report(moved.x - before.x >= 100 && moved.y - before.y >= 70 && moved.w == before.w,
           "a press on the title bar drags the window (" + std::to_string(moved.x - before.x) + "," +
               std::to_string(moved.y - before.y) + ")");

    // The dragged window touches the screen's right and bottom ends: it grows from its top-left corner.
    press_and_move(moved.x + 1, moved.y + 1, -80, -60);
    Rect resized = frame();
    report(resized.w - moved.w >= 60 && resized.h - moved.h >= 40 && resized.x < moved.x,
           "a press on the top-left corner resizes the window (" + std::to_string(resized.w - moved.w) + "x" +
               std::to_string(resized.h - moved.h) + ") and no drag starts");

    click("minimize");
    report(wait_for(5s, [&] { return net_wm_state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }),
           "the minimise button iconifies the window");
    (void)shell->window_show();
    report(wait_for(5s, [&] { return net_wm_state().find("_NET_WM_STATE_HIDDEN") == std::string::npos; }),
           "the tray's show brings it back");
    std::this_thread::sleep_for(500ms);

    (void)store_settings_json(*ctx->db, R"({"minimizeToTray":true})");
    click("close");
    report(wait_for(5s, [&] { return !shell->window_visible(); }) && !window_gone,
           "with a tray and minimizeToTray true the close button hides the window");
    (void)shell->window_show();
    wait_for(5s, [&] { return shell->window_visible() && frame().w > 0; });
    std::this_thread::sleep_for(1s);
    (void)store_settings_json(*ctx->db, R"({"minimizeToTray":false})");
    click("close");
    report(wait_for(5s, [&] { return window_gone.load(); }), "with minimizeToTray false the close button ends the program");
    finish();
  }

  void finish() {
    finished.set_value();
    if (!window_gone) gtk::post_to_ui([this] { gtk_widget_destroy(GTK_WIDGET(window)); });
  }
};

Check* g_check = nullptr;

void on_activate(GtkApplication* app, gpointer) {
  auto* ctx = new AppContext;
  ctx->tasks = new TaskPool;
  auto* services = new UpdateServices(shipped_updater_config(net::tls_settings_shipped()), {});
  WebKitWebView* view = gtk::create_web_view(
      new_bridge_key(),
      [ctx, services](const InvokeRequest& req, ReplySink reply) { invoke_command(*ctx, *services, req, std::move(reply)); },
      gtk::post_to_ui);
  GtkWindow* window = gtk::create_main_window(app, view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_check->window_gone = true; }), nullptr);
  auto* shell = new gtk::GtkShell(window, view);
  ctx->shell = shell;
  g_check->ctx = ctx;
  g_check->view = view;
  g_check->window = window;
  g_check->shell = shell;
  if (auto r = setup(*ctx, {}); !r) {
    g_check->report(false, "set-up: " + r.error());
    std::_Exit(1);
  }
  std::thread([] { g_check->run_checks(); }).detach();
}

}  // namespace
}  // namespace astel

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  astel::g_check = new astel::Check;
  if (!astel::g_check->watcher.start()) {
    astel::g_check->report(false, "the test's StatusNotifierWatcher owns its name");
    return 1;
  }
  GtkApplication* app = gtk_application_new("app.astel.FrameCheck", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(astel::on_activate), nullptr);
  char* only_name[] = {argv[0], nullptr};
  auto finished = astel::g_check->finished.get_future();
  g_application_run(G_APPLICATION(app), 1, only_name);
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    astel::g_check->report(false, "the checks end");
  int failed = astel::g_check->failed;
  std::cout << "frame check: " << (failed ? "failed" : "passed") << std::endl;
  std::fflush(nullptr);
  std::_Exit(failed ? 1 : 0);
}
