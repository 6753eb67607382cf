// What the desktop checks share: running a script in the real page and waiting for a condition.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/gtk/gtk_shell.h"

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

}  // namespace astel::test
