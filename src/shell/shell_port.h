// The core's only way to reach the desktop. The GTK host and the test host implement it.
// Every method may be called from any thread; implementations marshal to the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace astel {

// Answer of a native file or folder dialog.
struct DialogAnswer {
  enum class Kind { Picked, Cancelled, Closed };
  Kind kind = Kind::Cancelled;
  std::string path;   // Picked
  std::string error;  // Closed: why no answer came
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Sends an event to the page. payload_json is one serialised JSON value.
  // Fails with a text for an invalid name or a failed delivery.
  virtual tl::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // Runs fn on the UI thread (at once when called there) and waits for it.
  virtual void run_on_ui(std::function<void()> fn) = 0;

  // The main window. Failures come back as the operation's error text.
  virtual tl::expected<void, std::string> window_show() = 0;
  virtual tl::expected<void, std::string> window_hide() = 0;
};

// Allowed characters of an event name: letters, digits, '-', '/', ':' and '_'.
inline bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace astel
