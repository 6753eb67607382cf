// The tray through the real window and a StatusNotifierWatcher of the test's own on the session bus
// (tests/desktop/smoke.sh runs it under dbus-run-session): the item registers; new mail that the IDLE
// watcher of a Dovecot account sees reaches the never-shown page, whose synchronisation sets the
// tooltip to the unread count; a left click shows the window, each menu entry does what it says by its dbusmenu id,
// closing hides the window while the tray is shown and ends the program once the tray host is gone,
// and the quit entry ends the process with 0. Started with --minimized.
// Prints one "ok - ..." or "not ok - ..." line a check, then "tray check: ..." for the result; the
// last check ends the process, whose exit code the script checks too.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "app/services.h"
#include "commands/accounts.h"
#include "desktop/page_check.h"
#include "desktop/sni_watcher.h"
#include "peers/dovecot_peer.h"
#include "support/memory_secret_store.h"

namespace astel {
namespace {

using namespace std::chrono_literals;

struct Check : test::PageCheck {
  test::SniWatcher watcher;
  test::DovecotPeer* dovecot = nullptr;

  static std::string mail(int n) {
    return "From: s@example.test\r\nTo: t@example.test\r\nSubject: " + std::to_string(n) +
           "\r\nMessage-ID: <tray" + std::to_string(n) + "@example.test>\r\n\r\nbody\r\n";
  }

  // The account is added after the page has loaded, so only its watcher's "mail:sync" can make the page
  // synchronise it: the back end has no timer of its own.
  void new_mail_reaches_the_hidden_page() {
    bool page = wait_for(60s, [&] { return eval("typeof window.__astel === 'object'") == "true"; });
    report(page, "the never-shown page loads with the bridge");
    eval(R"JS(window.__syncs = []; window.__astel.listen("mail:sync", (id) => window.__syncs.push(id)); true)JS");
    dovecot->add_user("t@example.test", "pw");
    AddPasswordAccountParams p{"t@example.test", std::nullopt, "other", dovecot->host(), dovecot->port(),
                               dovecot->host(), 465, "pw"};
    auto acc = accounts_add_password(*ctx->db, *ctx->secrets, p);
    report(acc.has_value(), "a Dovecot account is added");
    if (!acc) return;
    // Let the watcher reach IDLE; mail it saw at its first SELECT would be no news to it.
    std::this_thread::sleep_for(3s);
    dovecot->inject_bulk("t@example.test", "INBOX", {mail(1), mail(2), mail(3)});
    std::optional<std::string> tip;
    bool counted = wait_for(30s, [&] { return (tip = watcher.tooltip()) == "Astel — 3 непрочитанных письма"; });
    report(eval("window.__syncs.length > 0") == "true", "the watcher's mail:sync reaches the hidden page");
    report(counted, "the page's synchronisation sets the tooltip to the unread count" +
                        (counted ? "" : ": " + tip.value_or("nothing")));
  }

  void run_checks() {
    report(wait_for(20s, [&] { return watcher.item().has_value(); }), "the tray registers with the StatusNotifierWatcher");
    report(watcher.tooltip() == "Astel", "the tooltip reads Astel before the first count");
    new_mail_reaches_the_hidden_page();
    report(!shell->window_visible(), "started with --minimized, the window is still hidden");
    watcher.activate();
    report(wait_for(10s, [&] { return shell->window_visible(); }), "a left click (Activate) shows the window");

    auto menu = watcher.menu();
    std::string labels;
    for (const auto& [id, label] : menu) labels += label + ";";
    report(labels == "Открыть Astel;Написать письмо;Проверить почту;-;Выход;", "the menu's entries: " + labels);
    auto id_of = [&](const std::string& label) {
      for (const auto& [id, l] : menu)
        if (l == label) return id;
      return -1;
    };

    eval(R"JS(window.__tray = [];
      for (const n of ["tray:check", "tray:compose"]) window.__astel.listen(n, (p) => window.__tray.push(n));
      true)JS");
    for (const auto& [label, event] : {std::pair<std::string, std::string>{"Открыть Astel", ""},
                                       {"Проверить почту", "tray:check"},
                                       {"Написать письмо", "tray:compose"}}) {
      (void)shell->window_hide();
      watcher.click_menu(id_of(label));
      bool shown = wait_for(10s, [&] { return shell->window_visible(); });
      report(shown, "«" + label + "» shows the window");
      if (!event.empty()) {
        bool got = wait_for(10s, [&] { return eval("window.__tray.includes('" + event + "')") == "true"; });
        report(got, "«" + label + "» sends " + event + " to the page");
      }
    }

    // With the tray shown and nothing stored, closing hides the window and the program runs on.
    (void)shell->window_close();
    report(wait_for(5s, [&] { return !shell->window_visible(); }) && shell->tray_present(),
           "closing the window with a tray hides it");
    watcher.vanish();
    report(wait_for(5s, [&] { return !shell->tray_present(); }), "a tray host that goes away leaves no tray");

    std::cout << "tray check: " << (failed ? "failed" : "quitting") << std::endl;
    watcher.click_menu(id_of("Выход"));
    std::this_thread::sleep_for(10s);
    report(false, "«Выход» ends the process");
    std::fflush(nullptr);
    std::_Exit(1);
  }
};

Check* g_check = nullptr;

void on_activate(GtkApplication* app, gpointer) {
  g_check->open_window(app);
  AppContext* ctx = g_check->ctx;
  // The Dovecot's test CA instead of the shipped roots, and secrets in memory (no keyring here).
  ctx->secrets = new test::MemorySecretStore;
  provide_mail_services(*ctx, g_check->dovecot->tls_settings());
  g_check->start({"--minimized"}, [] { g_check->run_checks(); });
}

}  // namespace
}  // namespace astel

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  astel::g_check = new astel::Check;
  astel::g_check->dovecot = new astel::test::DovecotPeer();  // ends with the process
  if (!astel::g_check->watcher.start()) {
    astel::g_check->report(false, "the test's StatusNotifierWatcher owns its name");
    return 1;
  }
  astel::test::run_application("app.astel.TrayCheck", G_CALLBACK(astel::on_activate), argv[0]);
  // The window closed (a fault of its own here): the quit entry never ran.
  astel::g_check->report(false, "the program runs until «Выход»");
  std::fflush(nullptr);
  std::_Exit(1);
}
