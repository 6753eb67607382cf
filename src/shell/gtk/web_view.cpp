#include "shell/gtk/web_view.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/data_dir.h"
#include "shell/assets.h"
#include "shell/gtk/page_menu.h"
#include "shell/gtk/web_sandbox.h"
#include "util/private_files.h"
#include "util/log.h"

namespace astel::gtk {
namespace {

struct BridgeState {
  std::string key;
  InvokeHandler on_invoke;
  UiPoster post;
};

void finish_not_found(WebKitURISchemeRequest* req) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

// astel://app/<path>: the embedded files, each with the content security policy.
void on_scheme_request(WebKitURISchemeRequest* req, gpointer) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return finish_not_found(req);
  const char* host = g_uri_get_host(uri);
  std::string path = g_uri_get_path(uri);
  bool ours = host && std::strcmp(host, "app") == 0;
  g_uri_unref(uri);
  auto asset = ours ? find_asset(path) : std::nullopt;
  if (!asset) return finish_not_found(req);

  GInputStream* stream = g_memory_input_stream_new_from_data(asset->body.data(), static_cast<gssize>(asset->body.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  std::string mime(asset->content_type.substr(0, asset->content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

bool allowed_navigation(std::string_view uri) {
  return uri.rfind(kAppUri, 0) == 0 || uri == "about:blank" || uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (!uri || !allowed_navigation(uri)) {
      log::module("astel_lib::shell").warn("Переход запрещён: {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The program starts no downloads of its own (attachments come from the back end): whatever WebKit would
// fetch and save by itself is refused before anything is written.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  log::module("astel_lib::shell").warn("Загрузка запрещена: {}", uri ? uri : "");
  webkit_download_cancel(download);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* st = static_cast<BridgeState*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto req = parse_invoke_request(text);
  g_free(text);
  if (!req || !req->key || !bridge_key_matches(*req->key, st->key)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  JSCContext* jctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  UiPoster post = st->post;
  st->on_invoke(*req, [jctx, reply, post](CommandReply r) {
    // The envelope goes back as JSON text: the page parses it, so the three reply kinds stay apart.
    auto text = std::make_shared<std::string>(envelope_text(r));
    post([jctx, reply, text] {
      JSCValue* out = jsc_value_new_string(jctx, text->c_str());
      webkit_script_message_reply_return_value(reply, out);
      g_object_unref(out);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
    });
  });
  return TRUE;
}

// Runs before the page's own scripts, in the top frame of the app only. The key stays in this closure.
std::string bridge_script(const std::string& key) {
  return R"JS((() => {
  const key = ")JS" + key + R"JS(";
  const handler = window.webkit.messageHandlers.astel;
  const listeners = new Map();
  const deliver = (name, payloadText) => {
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const cb of [...(listeners.get(name) ?? [])]) {
      try { cb(payload); } catch (e) { console.error(e); }
    }
  };
  const bridge = Object.freeze({
    invoke(cmd, args) {
      return handler.postMessage(JSON.stringify({ key, cmd, args: args ?? {} })).then((t) => JSON.parse(t));
    },
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => { set.delete(cb); };
    },
  });
  Object.defineProperty(window, "__astel", { value: bridge });
  Object.defineProperty(window, "__astelDeliver", { value: deliver });
})();)JS";
}

}  // namespace

WebKitWebView* create_web_view(const std::string& key, InvokeHandler on_invoke, UiPoster post) {
  // The page's local storage (theme, signatures, the unsent message) lives under the data directory and
  // survives restarts; it is the user's alone, like the rest of that folder.
  std::filesystem::path store = data_dir() / "webview";
  (void)make_private_dir(data_dir());
  for (const char* sub : {"", "/data", "/cache"}) (void)make_private_dir(store.string() + sub);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (store / "data").c_str(), "base-cache-directory", (store / "cache").c_str(), nullptr);
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The web process renders mail from anyone: it runs in bubblewrap, without the network and without
  // sight of the database. Where bwrap cannot work WebKit would end the program at its first web
  // process, so the page runs unsandboxed then. The log opens in the set-up hook, after this: hence
  // the line from the loop.
  if (auto usable = web_sandbox_usable()) {
    webkit_web_context_set_sandbox_enabled(wctx, TRUE);
  } else {
    post([why = usable.error()] { log::module("astel_lib::shell").warn("Веб-процесс работает без песочницы: {}", why); });
  }
  // The interface is Russian whatever the desktop's locale: date and time fields read that way too.
  const gchar* const languages[] = {"ru-RU", nullptr};
  webkit_web_context_set_preferred_languages(wctx, languages);
  webkit_web_context_register_uri_scheme(wctx, "astel", on_scheme_request, nullptr, nullptr);
  g_signal_connect(wctx, "download-started", G_CALLBACK(on_download_started), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "astel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "astel");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* st = new BridgeState{key, std::move(on_invoke), std::move(post)};  // lives as long as the process
  g_signal_connect(ucm, "script-message-with-reply-received::astel", G_CALLBACK(on_message), st);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "astel", nullptr);
  const char* allow[] = {"astel://app/*", nullptr};
  std::string source = bridge_script(key);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  restrict_page_menu(view);
  webkit_web_view_load_uri(view, kAppUri);
  return view;
}

}  // namespace astel::gtk
