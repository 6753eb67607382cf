// The web view of the main window: the astel:// scheme served from memory, navigation locked to the
// app, no downloads, the program's own right-click menu, and the keyed command bridge.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/dispatch.h"
#include "shell/bridge.h"

namespace astel::gtk {

inline constexpr const char* kAppUri = "astel://app/";

// Called on the UI thread for each keyed request from the page; reply may be called from any thread.
using InvokeHandler = std::function<void(const InvokeRequest&, ReplySink)>;
// Carries a function to the UI thread.
using UiPoster = std::function<void(std::function<void()>)>;

// Builds the web view with the scheme, the navigation lock and the bridge holding key, its web process
// sandboxed where bwrap works (else one warning is logged through post). Call once.
WebKitWebView* create_web_view(const std::string& key, InvokeHandler on_invoke, UiPoster post);

}  // namespace astel::gtk
