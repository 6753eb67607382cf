// The window commands, start with the desktop session, and opening a web link. The window and
// autostart commands fail with their error text (replied as a JSON string); shell_open_url fails
// with an ErrorPayload.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "models/error.h"

namespace astel {

class ShellPort;

tl::expected<void, std::string> win_minimize(ShellPort* shell);
tl::expected<void, std::string> win_toggle_maximize(ShellPort* shell);
// A close request as the window manager's would make it; the close rule decides.
tl::expected<void, std::string> win_close(ShellPort* shell);
tl::expected<void, std::string> win_start_drag(ShellPort* shell);

tl::expected<bool, std::string> autostart_is_enabled(ShellPort* shell);
tl::expected<void, std::string> autostart_set(ShellPort* shell, bool enabled);

// Only http(s) links without CR, LF, NUL or space, shorter than 4096 bytes (else BAD_URL
// "Недопустимая ссылка"), go to the desktop's default browser as they came; a failure to open is
// OPEN_FAILED with its text.
PayloadResult<void> shell_open_url(ShellPort* shell, std::string_view url);

}  // namespace astel
