// Opening a URL or a local file with the desktop's default handler (GIO), the way both hosts do it:
// the handler gets the URI as one argument, no shell command line is made, the started program gets
// the user's own umask (not the program's 077) and is not waited for.
#pragma once

#include <string>
#include <string_view>

#include <gio/gio.h>
#include <tl/expected.hpp>

namespace astel {

// context may be null (no start-up notification). Fails with GIO's text when no handler starts.
tl::expected<void, std::string> open_uri_with_default_handler(const std::string& uri, GAppLaunchContext* context);
// The path as a file: URI, then as above. A path holding NUL is refused.
tl::expected<void, std::string> open_file_with_default_handler(std::string_view path, GAppLaunchContext* context);

}  // namespace astel
