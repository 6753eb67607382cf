#include "app/setup.h"

#include <algorithm>

namespace astel {

bool has_minimized_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

tl::expected<void, std::string> setup(AppContext& ctx, const std::vector<std::string>& args) {
  return {};
}

}  // namespace astel
