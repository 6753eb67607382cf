// astel-testhost: the real set-up and command dispatch behind a loopback HTTP bridge, so a headless
// browser can drive the back end. The tests' recording shell stands in for the window, tray, dialogs,
// notifications, opened links and autostart; its events go out on the event streams. Prints {"port": N, "key": "..."} on one line once it serves.
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "app/services.h"
#include "app/setup.h"
#include "core/net/tls_settings.h"
#include "commands/context.h"
#include "core/signin/oauth.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/update_services.h"
#include "shell/testhost/event_hub.h"
#include "shell/testhost/http_server.h"
#include "shell/testhost/send_event.h"
#include "shell/testhost/test_oauth.h"
#include "shell/testhost/ui_queue.h"
#include "support/fake_shell.h"
#include "util/log.h"
#include "util/task_pool.h"

namespace astel::testhost {
namespace {

using testing::FakeShell;

// How many streams the last event published on this thread reached (emit runs the hook on its caller).
thread_local std::size_t last_delivered = 0;

const char* kJson = "application/json";
const char* kText = "text/plain; charset=utf-8";

std::string asset_headers() {
  return "Content-Security-Policy: " + std::string(content_security_policy()) +
         "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
}

// The page as the test host serves it: the product's page with the marker that gives the browser
// tests their handle to the page's bridge. The desktop serves the page without it.
std::string_view test_page(std::string_view product_page) {
  static const std::string page = [&] {
    std::string p(product_page);
    auto at = p.find("</head>");
    if (at != std::string::npos) p.insert(at, "  <meta name=\"astel-test-handle\" content=\"on\" />\n  ");
    return p;
  }();
  return page;
}

class Host {
 public:
  Host(AppContext& ctx, ShellServices& services, UiQueue& ui, EventHub& hub, FakeShell& shell, std::string key)
      : ctx_(ctx), services_(services), ui_(ui), hub_(hub), shell_(shell), key_(std::move(key)) {}

  void handle(const HttpRequest& req, HttpConnection& conn) {
    const std::string& p = req.path;
    if (p.rfind("/__astel/", 0) != 0) return serve_asset(req, conn);
    if (p == "/__astel/events") {
      if (!bridge_key_matches(req.query_param("key"), key_)) return refuse(conn);
      if (req.method != "GET") return conn.respond(405, kText, "GET only"), void();
      return stream_events(conn);
    }
    if (!bridge_key_matches(req.header("x-astel-key"), key_)) return refuse(conn);
    if (p == "/__astel/invoke") return post_only(req, conn, [&] { invoke(req, conn); });
    if (p == "/__astel/test/emit") return post_only(req, conn, [&] { test_emit(req, conn); });
    if (p == "/__astel/test/send_event") return post_only(req, conn, [&] { test_send_event(req, conn); });
    if (p == "/__astel/test/window") return post_only(req, conn, [&] { test_window(req, conn); });
    if (p == "/__astel/test/dialog") return post_only(req, conn, [&] { test_dialog(req, conn); });
    if (p == "/__astel/test/clear") return post_only(req, conn, [&] {
      shell_.clear();
      conn.respond(200, kJson, "{}");
    });
    if (p == "/__astel/test/recorded") {
      if (req.method != "GET") return conn.respond(405, kText, "GET only"), void();
      conn.respond(200, kJson, shell_.recorded().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
    conn.respond(404, kText, "not found");
  }

 private:
  static void refuse(HttpConnection& conn) { conn.respond(403, kText, "wrong or missing bridge key"); }

  template <typename F>
  static void post_only(const HttpRequest& req, HttpConnection& conn, F f) {
    if (req.method != "POST") {
      conn.respond(405, kText, "POST only");
      return;
    }
    f();
  }

  static void serve_asset(const HttpRequest& req, HttpConnection& conn) {
    if (req.method != "GET" && req.method != "HEAD") {
      conn.respond(405, kText, "GET only");
      return;
    }
    auto a = find_asset(req.path);
    if (!a) {
      conn.respond(404, kText, "not found");
      return;
    }
    // The only HTML file is the page.
    std::string_view body = a->content_type.rfind("text/html", 0) == 0 ? test_page(a->body) : a->body;
    conn.respond(200, a->content_type, req.method == "HEAD" ? std::string_view() : body, asset_headers());
  }

  void invoke(const HttpRequest& req, HttpConnection& conn) {
    auto parsed = parse_invoke_request(req.body);
    if (!parsed) {
      conn.respond(400, kText, parsed.error());
      return;
    }
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto reply = done->get_future();
    ui_.post([this, r = std::move(*parsed), done] {
      invoke_command(ctx_, services_, r, [done](CommandReply cr) { done->set_value(std::move(cr)); });
    });
    conn.respond(200, kJson, envelope_text(reply.get()));
  }

  void stream_events(HttpConnection& conn) {
    auto stream = hub_.subscribe();
    bool alive = conn.start_stream(200, "text/event-stream; charset=utf-8") && conn.write(": connected\n\n");
    while (alive) {
      auto frame = stream->next(std::chrono::seconds(10));
      alive = frame ? conn.write("data: " + *frame + "\n\n") : conn.write(": ping\n\n");
    }
    hub_.unsubscribe(stream);
  }

  static std::optional<nlohmann::json> json_body(const HttpRequest& req, HttpConnection& conn) {
    try {
      auto j = nlohmann::json::parse(req.body);
      if (j.is_object()) return j;
    } catch (const nlohmann::json::exception&) {
    }
    conn.respond(400, kText, "body must be a JSON object");
    return std::nullopt;
  }

  // {"event": name, "payload": value} -> {"delivered": streams}
  void test_emit(const HttpRequest& req, HttpConnection& conn) {
    auto j = json_body(req, conn);
    if (!j) return;
    if (!j->contains("event") || !(*j)["event"].is_string()) {
      conn.respond(400, kText, "needs a text \"event\"");
      return;
    }
    auto payload = j->value("payload", nlohmann::json());
    last_delivered = 0;
    auto r = shell_.emit((*j)["event"].get<std::string>(),
                         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!r) {
      conn.respond(400, kText, r.error());
      return;
    }
    conn.respond(200, kJson, nlohmann::json{{"delivered", last_delivered}}.dump());
  }

  // A request for one of the back end's own senders (send_event.h) -> {"streams": open streams}
  void test_send_event(const HttpRequest& req, HttpConnection& conn) {
    auto j = json_body(req, conn);
    if (!j) return;
    std::size_t streams = hub_.stream_count();
    if (auto r = send_event(&shell_, *j); !r) {
      conn.respond(400, kText, r.error());
      return;
    }
    conn.respond(200, kJson, nlohmann::json{{"streams", streams}}.dump());
  }

  // {"visible": bool}: shows or hides the (fake) main window, as the tray and the close rule do.
  void test_window(const HttpRequest& req, HttpConnection& conn) {
    auto j = json_body(req, conn);
    if (!j) return;
    if (!j->contains("visible") || !(*j)["visible"].is_boolean()) {
      conn.respond(400, kText, "needs a bool \"visible\"");
      return;
    }
    auto r = (*j)["visible"].get<bool>() ? shell_.window_show() : shell_.window_hide();
    if (!r) {
      conn.respond(500, kText, r.error());
      return;
    }
    conn.respond(200, kJson, "{}");
  }

  // {"kind": "picked", "path": ...} | {"kind": "cancelled"} | {"kind": "closed", "error": ...}
  // | {"kind": "notLocal", "error": ...}
  void test_dialog(const HttpRequest& req, HttpConnection& conn) {
    auto j = json_body(req, conn);
    if (!j) return;
    DialogAnswer a;
    std::string kind = j->value("kind", std::string());
    if (kind == "picked" && j->contains("path") && (*j)["path"].is_string()) {
      a.kind = DialogAnswer::Kind::Picked;
      a.path = (*j)["path"].get<std::string>();
    } else if (kind == "cancelled") {
      a.kind = DialogAnswer::Kind::Cancelled;
    } else if (kind == "closed") {
      a.kind = DialogAnswer::Kind::Closed;
      a.error = j->value("error", std::string("dialog closed"));
    } else if (kind == "notLocal") {
      a.kind = DialogAnswer::Kind::NotLocal;
      a.error = j->value("error", std::string("not a local file"));
    } else {
      conn.respond(400, kText, "kind must be picked (with path), cancelled, closed or notLocal");
      return;
    }
    shell_.script_dialog(std::move(a));
    conn.respond(200, kJson, "{}");
  }

  AppContext& ctx_;
  ShellServices& services_;
  UiQueue& ui_;
  EventHub& hub_;
  FakeShell& shell_;
  std::string key_;
};

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);

  // Lives until the process ends, like the desktop program's services.
  auto* ui = new UiQueue;
  auto* hub = new EventHub;
  FakeShell::Hooks hooks;
  hooks.deliver = [hub](std::string_view event, std::string_view payload) -> tl::expected<void, std::string> {
    auto frame = event_frame(event, payload);
    if (!frame) return tl::unexpected(std::string("event payload is not JSON"));
    last_delivered = hub->publish(*frame);
    return {};
  };
  hooks.run_on_ui = [ui](std::function<void()> fn) { ui->run_and_wait(std::move(fn)); };
  hooks.exit = [ui](int code) { ui->quit(code); };
  auto* shell = new FakeShell(std::move(hooks));
  shell->set_tray_present(true);  // it records a tray's tooltip, so closing follows the tray's rule
  auto* tasks = new TaskPool;
  auto* ctx = new AppContext;
  ctx->shell = shell;
  ctx->tasks = tasks;
  // Only this host, never shipped, also trusts the CA file named by ASTEL_TEST_CA, so whole-program
  // tests can reach servers on loopback with certificates from a test CA.
  net::TlsSettings tls = net::tls_settings_shipped();
  if (const char* ca = std::getenv("ASTEL_TEST_CA"); ca != nullptr && *ca != '\0') {
    std::ifstream in(ca, std::ios::binary);
    if (!in) {
      std::cerr << "astel-testhost: cannot read ASTEL_TEST_CA " << ca << std::endl;
      return 1;
    }
    tls.anchors_pem += "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The updater of this host alone takes its server and key from the environment, so tests can offer
  // updates from a loopback server signed with a test key.
  UpdaterConfig update_config = shipped_updater_config(tls);
  update_config.server = env_or_empty("ASTEL_TEST_UPDATE_SERVER");
  update_config.public_key = env_or_empty("ASTEL_TEST_UPDATE_KEY");
  std::vector<std::string> own_argv(argv, argv + argc);
  auto* services = new UpdateServices(std::move(update_config), std::move(own_argv));
  provide_mail_services(*ctx, std::move(tls));
  // And only this host lets tests point an OAuth provider's token endpoint and mail servers at loopback.
  if (const char* o = std::getenv("ASTEL_TEST_OAUTH"); o != nullptr && *o != '\0') {
    if (auto r = apply_test_oauth(*ctx->oauth, o); !r) {
      std::cerr << "astel-testhost: ASTEL_TEST_OAUTH refused: " << r.error() << std::endl;
      return 1;
    }
  }

  ui->adopt_current_thread();
  if (auto r = setup(*ctx, args); !r) {
    std::cerr << "Failed to setup app: " << r.error() << std::endl;
    return 1;
  }

  std::string key = new_bridge_key();
  auto* server = new HttpServer;
  std::string error;
  if (!server->listen(error)) {
    std::cerr << "astel-testhost: cannot listen on 127.0.0.1: " << error << std::endl;
    return 1;
  }
  auto* host = new Host(*ctx, *services, *ui, *hub, *shell, key);
  server->start([host](const HttpRequest& req, HttpConnection& conn) { host->handle(req, conn); });
  std::cout << nlohmann::json{{"port", server->port()}, {"key", key}}.dump() << std::endl;

  int code = ui->run();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace
}  // namespace astel::testhost

int main(int argc, char** argv) { return astel::testhost::run(argc, argv); }
