/*
 * Parses JSON text with nlohmann's callback parser while watching the keys of every object for
 * repeats. parse_with runs a KeyTracker as the parser callback. In refusing mode the tracker
 * throws on the first repeated key, and parse_with turns that, like the library's own parse
 * errors, into an error string. In marking mode the tracker remembers the first repeated key of
 * each object and stores it under kMarker in the finished object, where duplicate_key_of reads it
 * back.
 */
#include "util/json_keys.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace astel {
namespace {

// A key no page sends: a NUL first.
constexpr std::string_view kMarker = std::string_view("\0astel-duplicate-key", 20);

// Thrown from inside the parser callback to abort the whole parse at the first repeat; parse_with
// catches it and reports the key.
struct DuplicateFound {
  std::string key;
};

// Tracks the keys of every open object; a duplicate is refused (throws) or marked on its object.
class KeyTracker {
 public:
  explicit KeyTracker(bool mark) : mark_(mark) {}

  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        // Each object gets its own key set, so nested objects are checked apart: {"a":{"a":1}}
        // holds no duplicate.
        open_.push_back({});
        break;
      case E::key: {
        auto& top = open_.back();
        std::string key = parsed.get<std::string>();
        // insert fails on a repeat. Only the first repeated key of an object is recorded, so
        // {"a":1,"a":2,"b":3,"b":4} is marked with "a".
        if (!top.keys.insert(key).second && !top.duplicate) {
          if (!mark_) throw DuplicateFound{key};
          top.duplicate = key;
        }
        break;
      }
      case E::object_end:
        // The mark is written only once the object is complete, after all of its members were
        // checked. The is_object test keeps the write from reaching any other kind of value.
        if (open_.back().duplicate && parsed.is_object()) parsed[std::string(kMarker)] = *open_.back().duplicate;
        open_.pop_back();
        break;
      default:
        break;
    }
    // Returning true keeps every value, so the result matches an unchecked parse apart from the
    // marker key.
    return true;
  }

 private:
  struct Open {
    std::set<std::string> keys;
    std::optional<std::string> duplicate;
  };
  bool mark_;
  std::vector<Open> open_;
};

tl::expected<nlohmann::json, std::string> parse_with(std::string_view text, bool mark) {
  KeyTracker tracker(mark);
  try {
    return nlohmann::json::parse(text.begin(), text.end(),
                                 [&](int d, nlohmann::json::parse_event_t e, nlohmann::json& p) {
                                   return tracker(d, e, p);
                                 });
  } catch (const DuplicateFound& d) {
    return tl::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes what it last read, and the text may hold a secret.
    return tl::unexpected(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    // Any other library exception is reduced to a fixed text, which also carries nothing of the
    // input.
    return tl::unexpected(std::string("invalid JSON"));
  }
}

}  // namespace

tl::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text) {
  return parse_with(text, false);
}

tl::expected<nlohmann::json, std::string> parse_json_marking_duplicates(std::string_view text) {
  return parse_with(text, true);
}

std::optional<std::string> duplicate_key_of(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(kMarker);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace astel
