// What the real window starts and lets the user make leaves the program's own umask 077 behind: started
// under a user's umask of 027 (tests/desktop/umask.sh), the program narrows its own as it does at start;
// then the browser a link opens, the program that opens a file, and a folder made with the save
// dialog's own «Create Folder» button all get 027, while the program is back at 077 once the dialog is
// gone. Prints one "ok - ..." or "not ok - ..." line a check and "umask check: passed|failed" at the end.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/page_check.h"
#include "util/user_files.h"

namespace astel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path scratch() {
  const char* appdata = std::getenv("APPDATA");
  return fs::path(appdata ? appdata : ".");
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
  return buf;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The process's umask as the kernel reports it, read without changing it.
std::string own_umask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

// A handler of the test's own for web links and text files: it writes down its umask and makes a file.
bool install_handler() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!data || !config) return false;
  std::error_code ec;
  fs::create_directories(fs::path(data) / "applications", ec);
  fs::create_directories(config, ec);
  fs::create_directories(scratch(), ec);
  const fs::path script = scratch() / "handler.sh";
  std::ofstream(script) << "#!/bin/sh\nout=\"" << scratch().string() << "/started-$(basename \"$1\")\"\n"
                        << "umask > \"$out.umask.part\" && : > \"$out.made\" && mv \"$out.umask.part\" \"$out.umask\"\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(fs::path(data) / "applications" / "astel-umask-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Handler\nNoDisplay=true\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;text/plain;\n";
  std::ofstream(fs::path(config) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=astel-umask-handler.desktop\n"
         "text/plain=astel-umask-handler.desktop\n";
  return true;
}

// Every widget under w, popovers and a window's other internal children included.
void each_widget(GtkWidget* w, const std::function<void(GtkWidget*)>& fn) {
  fn(w);
  if (!GTK_IS_CONTAINER(w)) return;
  gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* child, gpointer f) {
    each_widget(child, *static_cast<const std::function<void(GtkWidget*)>*>(f));
  }, const_cast<std::function<void(GtkWidget*)>*>(&fn));
}

struct Check : test::PageCheck {
  // Runs on the UI thread and answers what fn found.
  template <typename T>
  T on_ui(std::function<T()> fn) {
    T out{};
    shell->run_on_ui([&] { out = fn(); });
    return out;
  }

  void started_programs() {
    struct Case {
      std::string what;
      std::function<tl::expected<void, std::string>()> open;
      std::string name;  // the handler's first argument's last part
    } cases[] = {
        {"the browser a link opens", [&] { return shell->open_url("https://example.test/page-link"); }, "page-link"},
        {"the program that opens a file", [&] {
           std::ofstream(scratch() / "notes.txt") << "text\n";
           return shell->open_path((scratch() / "notes.txt").string());
         }, "notes.txt"},
    };
    for (auto& c : cases) {
      auto opened = c.open();
      fs::path mark = scratch() / ("started-" + c.name + ".umask");
      std::optional<std::string> got;
      wait_for(15s, [&] { return (got = read_text(mark)).has_value(); });
      report(opened && got == "0027\n", c.what + " gets the user's umask: " + got.value_or(opened ? "never started" : opened.error()));
      fs::path made = scratch() / ("started-" + c.name + ".made");
      report(mode_of(made) == 0640, c.what + " makes its files with the user's mode: " + octal(mode_of(made)));
    }
  }

  // The save dialog that a worker thread opens, as exports do, found among the toplevels.
  GtkWidget* open_dialog() {
    return on_ui<GtkWidget*>([] {
      GtkWidget* found = nullptr;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
      }
      g_list_free(all);
      return found;
    });
  }

  // The first widget under the dialog that pred accepts.
  GtkWidget* find_in(GtkWidget* dialog, std::function<bool(GtkWidget*)> pred) {
    return on_ui<GtkWidget*>([&] {
      GtkWidget* found = nullptr;
      each_widget(dialog, [&](GtkWidget* w) {
        if (!found && pred(w)) found = w;
      });
      return found;
    });
  }

  void save_dialog_folder() {
    std::thread asking([this] { (void)shell->pick_save_file("", "export.vcf", FileFilter{"", {}}); });
    GtkWidget* dialog = nullptr;
    wait_for(20s, [&] { return (dialog = open_dialog()) != nullptr; });
    report(dialog != nullptr, "the save dialog opens");
    if (!dialog) {
      asking.detach();
      return;
    }
    report(own_umask() == "0027", "while the save dialog is open the program has the user's umask: " + own_umask());
    // Its own button and popover, as the user would use them.
    GtkWidget* button = find_in(dialog, [](GtkWidget* w) {
      gchar* tip = GTK_IS_BUTTON(w) ? gtk_widget_get_tooltip_text(w) : nullptr;
      bool is = tip && std::string(tip) == "Create Folder";
      g_free(tip);
      return is;
    });
    report(button != nullptr, "the dialog has its «Create Folder» button");
    if (button) {
      shell->run_on_ui([&] { gtk_button_clicked(GTK_BUTTON(button)); });
      GtkWidget* entry = nullptr;
      wait_for(10s, [&] {
        entry = find_in(dialog, [](GtkWidget* w) {
          return GTK_IS_ENTRY(w) && gtk_widget_is_drawable(w) && gtk_widget_get_ancestor(w, GTK_TYPE_POPOVER);
        });
        return entry != nullptr;
      });
      if (entry) shell->run_on_ui([&] { gtk_entry_set_text(GTK_ENTRY(entry), "made-in-dialog"); });
      GtkWidget* create = nullptr;
      wait_for(10s, [&] {
        create = find_in(dialog, [](GtkWidget* w) {
          return GTK_IS_BUTTON(w) && gtk_widget_get_ancestor(w, GTK_TYPE_POPOVER) && gtk_widget_is_sensitive(w) &&
                 gtk_button_get_label(GTK_BUTTON(w)) && std::string(gtk_button_get_label(GTK_BUTTON(w))) == "_Create";
        });
        return create != nullptr;
      });
      if (create) shell->run_on_ui([&] { gtk_button_clicked(GTK_BUTTON(create)); });
      std::string folder;
      wait_for(10s, [&] {
        folder = on_ui<std::string>([&] {
          char* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          std::string s = f ? f : "";
          g_free(f);
          return s;
        });
        return fs::path(folder).filename() == "made-in-dialog";
      });
      report(fs::path(folder).filename() == "made-in-dialog" && mode_of(folder) == 0750,
             "a folder made in the save dialog has the user's mode: " + folder + " " + octal(mode_of(folder)));
    }
    shell->run_on_ui([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
    asking.join();
    report(own_umask() == "0077", "once the dialog is gone the program is back at 077: " + own_umask());
  }

  void run_checks() {
    bool ready = wait_for(60s, [&] { return eval("typeof window.__astel === 'object'") == "true"; });
    report(ready, "the page loads with the bridge");
    report(own_umask() == "0077", "the program itself runs with 077: " + own_umask());
    started_programs();
    save_dialog_folder();
    finished.set_value();
    gtk::post_to_ui([this] { gtk_widget_destroy(GTK_WIDGET(window)); });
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
  astel::narrow_umask_keeping_users();  // as the program's entry point does
  astel::g_check = new astel::Check;
  if (!astel::install_handler()) astel::g_check->report(false, "the test's handler is installed");
  astel::test::run_application("app.astel.UmaskCheck", G_CALLBACK(astel::on_activate), argv[0]);
  astel::g_check->exit_when_finished(std::chrono::seconds(90), "umask check");
}
