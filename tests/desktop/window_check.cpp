// Checks through the real window (GtkShell, the WebKit view with the embedded interface, the real set-up
// hook) what only it can show: the page gets each event's payload with its keys in the order the back
// end wrote them, shell_open_url hands the exact link to the desktop's default browser (a fake one that
// writes what it got), and closing the window while there is no tray ends the program.
// Prints one "ok - ..." or "not ok - ..." line a check; exits 0 when all hold. Run under Xvfb with
// APPDATA pointing at a scratch folder (tests/desktop/smoke.sh does).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "desktop/page_check.h"
#include "events/events.h"

namespace astel {
namespace {

using namespace std::chrono_literals;

struct Check : test::PageCheck {
  GtkApplication* app = nullptr;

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
  g_check->open_window(app);
  g_check->app = app;
  g_check->start({}, [] { g_check->run_checks(); });
}

}  // namespace
}  // namespace astel

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  astel::g_check = new astel::Check;
  if (!astel::Check::install_fake_browser()) astel::g_check->report(false, "the fake browser is installed");
  astel::test::run_application("app.astel.WindowCheck", G_CALLBACK(astel::on_activate), argv[0]);
  // The loop ends when the window closes; the checks' thread still reports that.
  astel::g_check->exit_when_finished(std::chrono::seconds(30), "window check");
}
