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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "desktop/page_check.h"
#include "desktop/sni_watcher.h"
#include "storage/settings.h"

namespace astel {
namespace {

using namespace std::chrono_literals;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Check : test::PageCheck {
  test::SniWatcher watcher;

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
    report(eval("typeof window.__astelBridge") == "\"undefined\"", "the product page has no test handle to its bridge");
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
  g_check->open_window(app);
  g_check->start({}, [] { g_check->run_checks(); });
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
  astel::test::run_application("app.astel.FrameCheck", G_CALLBACK(astel::on_activate), argv[0]);
  astel::g_check->exit_when_finished(std::chrono::seconds(60), "frame check");
}
