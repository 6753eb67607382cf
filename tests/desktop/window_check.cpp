// Checks through the real window (GtkShell, the WebKit view with the embedded interface, the real set-up
// hook) what only it can show: the page gets each event's payload with its keys in the order the back
// end wrote them, shell_open_url hands the exact link to the desktop's default browser (a fake one that
// writes what it got), and closing the window while there is no tray ends the program.
// Prints one "ok - ..." or "not ok - ..." line a check; exits 0 when all hold. Run under Xvfb with
// APPDATA pointing at a scratch folder (tests/desktop/smoke.sh does).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
#include "events/events.h"
#include "core/net/tls_settings.h"
#include "desktop/page_check.h"
#include "shell/bridge.h"
#include "shell/update_services.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/web_view.h"
#include "util/task_pool.h"

namespace astel {
namespace {

using namespace std::chrono_literals;

struct Check {
  WebKitWebView* view = nullptr;
  gtk::GtkShell* shell = nullptr;
  GtkApplication* app = nullptr;
  std::atomic<bool> window_gone{false};
  std::atomic<int> failed{0};
  std::promise<void> finished;  // set when run_checks has reported everything

  void report(bool ok, const std::string& what) {
    std::cout << (ok ? "ok - " : "not ok - ") << what << std::endl;
    if (!ok) ++failed;
  }

  // Runs a script in the page's main world on the UI thread; its value as JSON, or nothing.
  std::optional<std::string> eval(const std::string& script) { return test::eval_in_page(view, script); }

  template <typename Pred>
  bool wait_for(std::chrono::seconds limit, Pred pred) {
    return test::wait_for(limit, pred);
  }

  void run_checks() {
    bool ready = wait_for(60s, [&] {
      return eval("typeof window.__astel === 'object' && document.readyState === 'complete'") == "true";
    });
    report(ready, "the page loads with the bridge");
    if (ready) check_event_payloads();
    if (ready) check_open_url();
    check_close_without_tray();
    finished.set_value();
  }

  void check_event_payloads() {
    eval(R"JS(window.__got = [];
      for (const n of ["outbox:status", "account:connection_state", "mail:sync"])
        window.__astel.listen(n, (p) => window.__got.push(n + " " + JSON.stringify(p)));
      true)JS");
    // Sent from a worker thread, as the outbox worker and the synchronisation send them.
    emit_outbox_status(shell, 5, "failed", std::string("SMTP: 550 отказ"), true);
    emit_outbox_status(shell, 6, "sent", std::nullopt, false);
    emit_connection_state(shell, 7, kStateOffline);
    (void)emit_mail_sync(shell, 12);
    const std::string expected =
        R"(["outbox:status {\"id\":5,\"status\":\"failed\",\"error\":\"SMTP: 550 отказ\",\"appendFailed\":true}",)"
        R"("outbox:status {\"id\":6,\"status\":\"sent\",\"error\":null,\"appendFailed\":false}",)"
        R"("account:connection_state {\"accountId\":7,\"state\":\"offline\"}",)"
        R"("mail:sync 12"])";
    std::optional<std::string> got;
    wait_for(20s, [&] {
      got = eval("window.__got");
      return got && got->find("mail:sync") != std::string::npos;
    });
    bool same = got == expected;
    report(same, "the page gets each event's keys in the order they were sent" +
                     (same ? std::string() : ": got " + got.value_or("nothing")));
  }

  static std::filesystem::path url_out() {
    const char* appdata = std::getenv("APPDATA");
    return std::filesystem::path(appdata ? appdata : ".") / "browser-got.txt";
  }

  // A browser of the test's own as the default for http and https links, in the XDG folders of the run.
  static bool install_fake_browser() {
    namespace fs = std::filesystem;
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* appdata = std::getenv("APPDATA");
    if (!data || !config || !appdata) return false;
    std::error_code ec;
    fs::create_directories(fs::path(data) / "applications", ec);
    fs::create_directories(config, ec);
    fs::create_directories(appdata, ec);
    const fs::path script = fs::path(appdata) / "fake-browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << url_out().string() << ".part\" && mv \""
                          << url_out().string() << ".part\" \"" << url_out().string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    std::ofstream(fs::path(data) / "applications" / "astel-fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(fs::path(config) / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=astel-fake-browser.desktop\n"
           "x-scheme-handler/https=astel-fake-browser.desktop\n";
    return true;
  }

  void check_open_url() {
    const std::string url = "https://example.test/путь?q=a%20b&x='y'#frag";
    eval(R"JS(window.__open = {};
      for (const [k, url] of [["refused", "https://example.test/a b"], ["opened", ")JS" + url + R"JS("]])
        window.__astel.invoke("shell_open_url", {url}).then((r) => { window.__open[k] = JSON.stringify(r); });
      true)JS");
    std::optional<std::string> refused, opened;
    wait_for(15s, [&] {
      refused = eval("window.__open.refused ?? null");
      opened = eval("window.__open.opened ?? null");
      return refused && *refused != "null" && opened && *opened != "null";
    });
    std::string got;
    bool arrived = wait_for(15s, [&] {
      std::ifstream in(url_out());
      if (!in) return false;
      std::stringstream ss;
      ss << in.rdbuf();
      got = ss.str();
      return true;
    });
    report(arrived && got == url && opened && opened->find("true") != std::string::npos,
           "shell_open_url hands the exact link to the default browser" + (got == url ? "" : ": got " + got));
    report(refused && refused->find("BAD_URL") != std::string::npos, "a link with a space is refused with BAD_URL");
  }

  void check_close_without_tray() {
    // As win_close asks: the close rule of the set-up hook decides, and with no tray the window closes.
    (void)shell->window_close();
    bool gone = wait_for(10s, [&] { return window_gone.load(); });
    report(gone, "closing the window without a tray ends the program");
    if (!gone) gtk::post_to_ui([this] { g_application_quit(G_APPLICATION(app)); });
  }
};

Check* g_check = nullptr;

void on_activate(GtkApplication* app, gpointer) {
  auto* ctx = new AppContext;
  ctx->tasks = new TaskPool;
  auto* services = new UpdateServices(shipped_updater_config(net::tls_settings_shipped()), {});
  std::string key = new_bridge_key();
  WebKitWebView* view = gtk::create_web_view(
      key,
      [ctx, services](const InvokeRequest& req, ReplySink reply) { invoke_command(*ctx, *services, req, std::move(reply)); },
      gtk::post_to_ui);
  GtkWindow* window = gtk::create_main_window(app, view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_check->window_gone = true; }), nullptr);
  auto* shell = new gtk::GtkShell(window, view);
  ctx->shell = shell;
  g_check->view = view;
  g_check->shell = shell;
  g_check->app = app;
  if (auto r = setup(*ctx, {}); !r) {
    g_check->report(false, "set-up: " + r.error());
    g_check->finished.set_value();
    g_application_quit(G_APPLICATION(app));
    return;
  }
  std::thread([] { g_check->run_checks(); }).detach();
}

}  // namespace
}  // namespace astel

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  astel::g_check = new astel::Check;
  if (!astel::Check::install_fake_browser()) astel::g_check->report(false, "the fake browser is installed");
  GtkApplication* app = gtk_application_new("app.astel.WindowCheck", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(astel::on_activate), nullptr);
  char* only_name[] = {argv[0], nullptr};
  auto finished = astel::g_check->finished.get_future();
  g_application_run(G_APPLICATION(app), 1, only_name);
  // The loop ends when the window closes; the checks' thread still reports that.
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) astel::g_check->report(false, "the checks end");
  int failed = astel::g_check->failed;
  std::cout << "window check: " << (failed ? "failed" : "passed") << std::endl;
  std::fflush(nullptr);
  std::_Exit(failed ? 1 : 0);  // the set-up's threads end with the process
}
