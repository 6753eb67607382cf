// Whether WebKit's bubblewrap sandbox can wrap the web processes here. Where bwrap cannot make its
// namespaces (a container without the right, user namespaces turned off), WebKit ends the program
// when it starts its first sandboxed process, so the sandbox is turned on only after this probe passes.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace astel::gtk {

// Runs WebKit's bwrap once, by its fixed path and with the namespaces WebKit asks for, around a trivial
// command, and checks that WebKit's D-Bus proxy is there. Blocks for at most 3 seconds. On failure,
// why (bwrap's own first line of complaint where it gave one).
tl::expected<void, std::string> web_sandbox_usable();

}  // namespace astel::gtk
