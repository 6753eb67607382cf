// The first half of an OAuth sign-in: open the provider's consent page, hand the verifier to the page.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/context.h"
#include "models/error.h"

namespace astel {

struct OAuthStartResult {
  std::string verifier;
};
void to_json(nlohmann::ordered_json& j, const OAuthStartResult& r);  // {"verifier": ...}

// Runs on the UI thread. A browser that cannot be started still yields the verifier.
Result<OAuthStartResult> accounts_oauth_start(AppContext& ctx, std::string_view provider);

}  // namespace astel
