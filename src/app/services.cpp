/*
 * Fills the shared context with long-lived services, each created only while its pointer is still
 * null, so a value set earlier is kept. provide_session_pools needs an open database plus
 * everything provide_mail_services makes; if any is missing it does nothing.
 */
#include "app/services.h"

#include "app/data_dir.h"
#include "core/signin/oauth.h"
#include "core/signin/secret_store_libsecret.h"
#include "core/signin/session_opener.h"

namespace astel {

void provide_mail_services(AppContext& ctx, net::TlsSettings tls) {
  if (ctx.mail_tls == nullptr) ctx.mail_tls = new net::TlsSettings(std::move(tls));
  if (ctx.secrets == nullptr) ctx.secrets = new LibsecretStore();
  if (ctx.oauth == nullptr) {
    auto* oauth = new OAuthSetup();
    oauth->providers = oauth_providers_default();
    oauth->data_dir = data_dir();
    // Copies the TLS settings ctx already holds, which may be an earlier value rather than tls.
    oauth->tls = *ctx.mail_tls;
    ctx.oauth = oauth;
  }
}

void provide_session_pools(AppContext& ctx) {
  if (ctx.pools != nullptr || ctx.db == nullptr || ctx.secrets == nullptr || ctx.oauth == nullptr ||
      ctx.mail_tls == nullptr) {
    return;
  }
  ctx.pools = new PoolRegistry(account_session_opener({ctx.db, ctx.secrets, ctx.oauth, *ctx.mail_tls}));
}

}  // namespace astel
