#include "commands/accounts_oauth.h"

#include "core/oauth.h"
#include "shell/shell_port.h"

namespace astel {

nlohmann::ordered_json to_json(const OAuthStartResult& r) {
  nlohmann::ordered_json j;
  j["verifier"] = r.verifier;
  return j;
}

Result<OAuthStartResult> accounts_oauth_start(AppContext& ctx, std::string_view provider) {
  if (!ctx.oauth) return fail(AppError::auth("Неизвестный провайдер"));
  auto start = oauth_start(*ctx.oauth, provider);
  if (!start) return fail(start.error());
  if (ctx.shell) (void)ctx.shell->open_url(start->authorize_address);
  return OAuthStartResult{std::move(start->verifier)};
}

}  // namespace astel
