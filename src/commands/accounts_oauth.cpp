/*
 * Starts an OAuth sign-in: the consent address from oauth_start goes to the shell's browser, and
 * the verifier goes back to the page as JSON.
 */
#include "commands/accounts_oauth.h"

#include "core/signin/oauth.h"
#include "ports/shell_port.h"
#include "util/try.h"

namespace astel {

void to_json(nlohmann::ordered_json& j, const OAuthStartResult& r) {
  j = nlohmann::ordered_json::object();
  j["verifier"] = r.verifier;
}

Result<OAuthStartResult> accounts_oauth_start(AppContext& ctx, std::string_view provider) {
  if (!ctx.oauth) return fail(AppError::auth("Неизвестный провайдер"));
  OAuthStart start = ASTEL_TRY(oauth_start(*ctx.oauth, provider));
  // The open_url result is discarded, so having no shell or no browser still answers the verifier.
  if (ctx.shell) (void)ctx.shell->open_url(start.authorize_address);
  return OAuthStartResult{std::move(start.verifier)};
}

}  // namespace astel
