// The services both hosts hand to the start-up: the trust anchors of every TLS client, the
// credential store and the OAuth providers. Built once, kept until the process ends.
#pragma once

#include "commands/context.h"
#include "core/net/tls_settings.h"

namespace astel {

// Fills in what ctx lacks: mail_tls (from tls), secrets (the Secret Service) and oauth (the
// default providers, oauth.json in data_dir, the same roots).
void provide_mail_services(AppContext& ctx, net::TlsSettings tls);

// After the database is open: the per-account IMAP session pools.
void provide_session_pools(AppContext& ctx);

}  // namespace astel
