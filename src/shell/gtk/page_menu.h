// The web view's own right-click menu: only what the program means to offer, with Russian labels.
// Text that cannot be edited (a message's frame, the rest of the page) offers copying the selection and
// a link's address; an editor or a field adds cutting, pasting, deleting, selecting all and spelling.
// Opening or downloading links, images and media, navigation and the inspector are never offered.
#pragma once

#include <webkit2/webkit2.h>

namespace astel::gtk {

// Rewrites every menu the view is about to show; a menu left empty is not shown at all.
void restrict_page_menu(WebKitWebView* view);

}  // namespace astel::gtk
