// The right-click menu of the real window, by real pointer input (xdotool) under Xvfb, with a Dovecot
// account whose one message is HTML with a link to a loopback listener of the test's own: on the link in
// the message's frame the menu offers only «Копировать адрес ссылки», which copies the link; elsewhere in
// the frame and on the page there is no menu at all; selected text offers «Копировать»; the search field
// and the composer's editor offer cutting, copying and pasting in Russian; and a download WebKit starts
// by itself is refused. Through all of it the listener is never reached and nothing is written to the
// download folder or the home folder. Run by tests/desktop/page_menu.sh.
// Prints one "ok - ..." or "not ok - ..." line a check and "page menu check: passed|failed" at the end.
#include <arpa/inet.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "commands/accounts.h"
#include "commands/sync.h"
#include "desktop/page_check.h"
#include "peers/dovecot_peer.h"
#include "support/memory_secret_store.h"

namespace astel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the connections made to a loopback port (any fetch of the message's link would be one) and
// answers each as a sender's server would, with a file named like the one in the download folder.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> connections{0};

  bool start() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ++connections;
        char request[4096];
        (void)::read(c, request, sizeof request);
        const std::string answer =
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"report.bin\"\r\n\r\nfrom the sender's server\n";
        (void)::write(c, answer.data(), answer.size());
        ::close(c);
      }
    }).detach();
    return true;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The regular files under a folder, each with its content.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[it->path().string()] = ss.str();
  }
  return out;
}

struct Check : test::PageCheck {
  test::DovecotPeer* dovecot = nullptr;
  Listener listener;
  std::atomic<int> menus_asked{0};  // emissions of the view's context-menu signal
  fs::path home;
  std::map<std::string, std::string> home_before;

  std::string link() const { return listener.url("/report.bin"); }

  // The element's box in the page: x, y, width, height.
  std::optional<std::array<int, 4>> box(const std::string& selector) {
    auto got = eval("(() => { const e = document.querySelector(" + quoted(selector) +
                    "); if (!e) return null; const r = e.getBoundingClientRect();"
                    " return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)]; })()");
    std::array<int, 4> b{};
    if (!got || std::sscanf(got->c_str(), "[%d,%d,%d,%d]", &b[0], &b[1], &b[2], &b[3]) != 4) return std::nullopt;
    return b;
  }
  static std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("\\'") : std::string(1, c);
    return q + "'";
  }

  // A real button press at a point of the page (xdotool), relative to the window.
  void press(int x, int y, const std::string& what) {
    unsigned long id = 0;
    shell->run_on_ui([&] {
      if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window))) id = gdk_x11_window_get_xid(w);
    });
    std::string cmd = "xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                      std::to_string(y) + " " + what + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  static void key(const std::string& keys) { (void)std::system(("xdotool key " + keys + " >/dev/null 2>&1").c_str()); }

  // The labels of the menu WebKit shows for the view ("—" for a separator); none while none is mapped.
  std::optional<std::vector<std::string>> shown_menu() {
    std::optional<std::vector<std::string>> labels;
    shell->run_on_ui([&] {
      for (GList* l = gtk_menu_get_for_attach_widget(GTK_WIDGET(view)); l != nullptr; l = l->next) {
        if (!gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
        labels.emplace();
        GList* children = gtk_container_get_children(GTK_CONTAINER(l->data));
        for (GList* c = children; c != nullptr; c = c->next) {
          if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) labels->push_back("—");
          else if (GTK_IS_MENU_ITEM(c->data)) labels->push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)) ?: "");
        }
        g_list_free(children);
      }
    });
    return labels;
  }
  static std::string joined(const std::optional<std::vector<std::string>>& labels) {
    if (!labels) return "no menu";
    std::string s;
    for (const auto& l : *labels) s += (s.empty() ? "" : " | ") + l;
    return "[" + s + "]";
  }

  // Right-clicks at a point and answers the menu shown once WebKit asked for one (none: no menu).
  std::optional<std::vector<std::string>> right_click(int x, int y) {
    int before = menus_asked.load();
    press(x, y, "click 3");
    if (!wait_for(10s, [&] { return menus_asked.load() > before; })) return std::vector<std::string>{"(WebKit asked for no menu)"};
    // The menu is mapped in the same turn of the loop that asked for it: this runs after it.
    auto labels = shown_menu();
    if (labels) {
      key("Escape");
      wait_for(5s, [&] { return !shown_menu(); });
    }
    return labels;
  }

  std::string clipboard() {
    std::string text;
    shell->run_on_ui([&] {
      char* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      if (t) text = t;
      g_free(t);
    });
    return text;
  }

  void nothing_fetched_or_written(const std::string& after) {
    report(listener.connections.load() == 0, "after " + after + " nothing reached the link's server (" +
                                                 std::to_string(listener.connections.load()) + " connections)");
    report(files_under(home) == home_before, "after " + after + " nothing was written to the home or download folder");
  }

  void seed() {
    dovecot->add_user("menu@example.test", "pw");
    std::string words;
    for (int i = 0; i < 12; ++i) words += "Отчёт ";
    std::string raw = "From: Igor <igor@example.test>\r\nTo: menu@example.test\r\nSubject: Menu\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n\r\n<h1><a href=\"" +
                      link() + "\">" + words + "</a></h1>\r\n";
    dovecot->inject("menu@example.test", "INBOX", raw);
    AddPasswordAccountParams p{"menu@example.test", std::nullopt, "other", dovecot->host(), dovecot->port(),
                               dovecot->host(), 465, "pw"};
    auto acc = accounts_add_password(*ctx->db, *ctx->secrets, p);
    report(acc.has_value(), "a Dovecot account is added");
    if (acc) report(sync_now(*ctx, acc->id).has_value(), "its inbox is synchronised");
    // The page loaded before the account existed; a reload shows it.
    shell->run_on_ui([this] { webkit_web_view_reload(view); });
  }

  void run_checks() {
    report(wait_for(60s, [&] { return eval("typeof window.__astel === 'object'") == "true"; }), "the page loads with the bridge");
    seed();
    // The message's row, found by its subject once the reloaded page lists it.
    int rx = 0, ry = 0;
    bool listed = wait_for(60s, [&] {
      auto at = eval(R"JS((() => { const e = [...document.querySelectorAll('[data-testid=message-list] *')]
          .filter((n) => n.textContent.includes('Menu')).pop();
          if (!e) return null; const r = e.getBoundingClientRect();
          return [Math.round(r.x + 5), Math.round(r.y + r.height / 2)]; })())JS");
      return at && std::sscanf(at->c_str(), "[%d,%d]", &rx, &ry) == 2;
    });
    report(listed, "the message is listed");
    if (!listed) return finish();
    press(rx, ry, "click 1");
    const std::string frame = "iframe[title=Письмо]";
    bool opened = wait_for(30s, [&] { return box(frame).has_value(); });
    report(opened, "the message opens in its frame");
    if (!opened) return finish();
    auto f = *box(frame);
    // The link is under the pointer once the frame's own script tells the page so: the reader's strip
    // shows its address.
    press(f[0] + 40, f[1] + 40, "");
    report(wait_for(20s, [&] { return eval("document.body.innerText.includes(" + quoted(link()) + ")") == "true"; }),
           "the frame's link is under the pointer");

    struct Case {
      std::string what;
      int x, y;
      std::optional<std::vector<std::string>> expected;
    };
    const Case reading[] = {
        {"on a link in the message's frame", f[0] + 40, f[1] + 40, std::vector<std::string>{"Копировать адрес ссылки"}},
        {"in the frame away from the link", f[0] + 40, f[1] + f[3] - 15, std::nullopt},
    };
    for (const auto& c : reading) {
      auto got = right_click(c.x, c.y);
      report(got == c.expected, "a right click " + c.what + " offers " + joined(c.expected) + ": " + joined(got));
    }

    // «Копировать адрес ссылки» chosen by keyboard copies the link as written.
    press(f[0] + 40, f[1] + 40, "click 3");
    bool shown = wait_for(10s, [&] { return shown_menu().has_value(); });
    key("Down Return");
    std::string copied;
    bool copies = shown && wait_for(10s, [&] { return (copied = clipboard()) == link(); });
    report(copies, "«Копировать адрес ссылки» copies the link's address: " + copied);
    nothing_fetched_or_written("the frame's menu");

    // Outside the frame: no navigation items; selected text can be copied; fields and the editor edit.
    auto reader = box("[data-testid=reader]");
    if (reader) {
      auto got = right_click((*reader)[0] + (*reader)[2] - 20, (*reader)[1] + (*reader)[3] - 20);
      report(!got, "a right click on the page's own background offers no menu: " + joined(got));
    }
    eval("(() => { const h = [...document.querySelectorAll('[data-testid=reader] *')].filter((n) =>"
         " n.textContent.includes('Menu')).pop(); const r = document.createRange(); r.selectNodeContents(h);"
         " getSelection().removeAllRanges(); getSelection().addRange(r); return true; })()");
    auto selected = eval("(() => { const r = getSelection().getRangeAt(0).getBoundingClientRect();"
                         " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
    int sx = 0, sy = 0;
    if (selected && std::sscanf(selected->c_str(), "[%d,%d]", &sx, &sy) == 2) {
      auto got = right_click(sx, sy);
      report(got == std::vector<std::string>{"Копировать"}, "a right click on selected text offers [Копировать]: " + joined(got));
    } else {
      report(false, "the reader's subject is selected");
    }

    const std::vector<std::string> editing = {"Вырезать", "Копировать", "Вставить", "Удалить", "—", "Выделить всё"};
    auto editable_menu_is_russian = [&](const std::optional<std::vector<std::string>>& got) {
      if (!got) return false;
      bool paste = false;
      for (const auto& l : *got) {
        paste |= l == "Вставить";
        if (l != "—" && std::find(editing.begin(), editing.end(), l) == editing.end() && l != "Вставить без оформления") return false;
      }
      return paste;
    };
    if (auto search = box("[data-testid=search]")) {
      press((*search)[0] + 30, (*search)[1] + (*search)[3] / 2, "click 1");
      auto got = right_click((*search)[0] + 30, (*search)[1] + (*search)[3] / 2);
      report(editable_menu_is_russian(got), "the search field's menu edits, in Russian: " + joined(got));
    } else {
      report(false, "the search field is found");
    }
    if (auto compose = box("[data-testid=compose]")) {
      press((*compose)[0] + (*compose)[2] / 2, (*compose)[1] + (*compose)[3] / 2, "click 1");
      bool editor = wait_for(10s, [&] { return box("[data-testid=composer] [data-testid=editor]").has_value(); });
      auto e = box("[data-testid=composer] [data-testid=editor]");
      if (editor && e) {
        press((*e)[0] + 30, (*e)[1] + 15, "click 1");
        (void)std::system("xdotool type --delay 20 'Привет' >/dev/null 2>&1");
        auto got = right_click((*e)[0] + 30, (*e)[1] + 15);
        report(editable_menu_is_russian(got), "the composer's editor's menu edits, in Russian: " + joined(got));
      } else {
        report(false, "the composer opens with its editor");
      }
    }

    // A download WebKit would start by itself (a context menu's, a link's) is refused before any fetch.
    // 0 while it runs, 1 once cancelled, 2 when it failed otherwise.
    auto* ended = new std::atomic<int>(0);
    shell->run_on_ui([&] {
      g_signal_connect(webkit_web_view_get_context(view), "download-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer flag) {
                         g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer flag) {
                                            bool cancelled = g_error_matches(e, WEBKIT_DOWNLOAD_ERROR,
                                                                             WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
                                            static_cast<std::atomic<int>*>(flag)->store(cancelled ? 1 : 2);
                                          }),
                                          flag);
                       }),
                       ended);
      webkit_web_view_download_uri(view, listener.url("/direct.bin").c_str());
    });
    wait_for(20s, [&] { return ended->load() != 0; });
    report(ended->load() == 1, "a download WebKit starts is cancelled");
    nothing_fetched_or_written("a download");
    finish();
  }

  void finish() {
    finished.set_value();
    if (!window_gone) gtk::post_to_ui([this] { gtk_widget_destroy(GTK_WIDGET(window)); });
  }
};

Check* g_check = nullptr;

gboolean count_menu(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  ++g_check->menus_asked;
  return TRUE;
}

void on_activate(GtkApplication* app, gpointer) {
  g_check->open_window(app);
  AppContext* ctx = g_check->ctx;
  ctx->secrets = new test::MemorySecretStore;
  provide_mail_services(*ctx, g_check->dovecot->tls_settings());
  g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, count_menu, nullptr, nullptr);
  g_check->start({}, [] { g_check->run_checks(); });
}

}  // namespace
}  // namespace astel

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  astel::g_check = new astel::Check;
  const char* home = std::getenv("HOME");
  astel::g_check->home = home ? home : ".";
  // The user's own file in the download folder, which a download of the same name once replaced.
  std::filesystem::create_directories(astel::g_check->home / "Downloads");
  std::ofstream(astel::g_check->home / "Downloads" / "report.bin") << "the user's own file\n";
  astel::g_check->home_before = astel::files_under(astel::g_check->home);
  if (!astel::g_check->listener.start()) {
    astel::g_check->report(false, "the test's listener is up");
    return 1;
  }
  astel::g_check->dovecot = new astel::test::DovecotPeer();  // ends with the process
  astel::test::run_application("app.astel.PageMenuCheck", G_CALLBACK(astel::on_activate), argv[0]);
  astel::g_check->exit_when_finished(std::chrono::seconds(120), "page menu check");
}
