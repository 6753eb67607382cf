#include "util/json_keys.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace astel {
namespace {

// A key no page sends: a NUL first.
constexpr std::string_view kMarker = std::string_view("\0astel-duplicate-key", 20);

struct DuplicateFound {
  std::string key;
};

// Tracks the keys of every open object. mark_from: the depth (1 = top level) from which duplicates
// are marked instead of refused; 0 refuses at every depth.
class KeyTracker {
 public:
  explicit KeyTracker(int mark_from) : mark_from_(mark_from) {}

  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        open_.push_back({});
        break;
      case E::key: {
        auto& top = open_.back();
        std::string key = parsed.get<std::string>();
        if (!top.keys.insert(key).second && !top.duplicate) {
          int object_depth = static_cast<int>(open_.size());
          if (mark_from_ == 0) throw DuplicateFound{key};
          if (object_depth >= mark_from_) top.duplicate = key;
        }
        break;
      }
      case E::object_end:
        if (open_.back().duplicate && parsed.is_object()) parsed[std::string(kMarker)] = *open_.back().duplicate;
        open_.pop_back();
        break;
      default:
        break;
    }
    return true;
  }

 private:
  struct Open {
    std::set<std::string> keys;
    std::optional<std::string> duplicate;
  };
  int mark_from_;
  std::vector<Open> open_;
};

tl::expected<nlohmann::json, std::string> parse_with(std::string_view text, int mark_from) {
  KeyTracker tracker(mark_from);
  try {
    return nlohmann::json::parse(text.begin(), text.end(),
                                 [&](int d, nlohmann::json::parse_event_t e, nlohmann::json& p) {
                                   return tracker(d, e, p);
                                 });
  } catch (const DuplicateFound& d) {
    return tl::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace

tl::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text) {
  return parse_with(text, 0);
}

tl::expected<nlohmann::json, std::string> parse_command_args(std::string_view text) {
  return parse_with(text, 2);
}

std::optional<std::string> duplicate_key_of(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(kMarker);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace astel
