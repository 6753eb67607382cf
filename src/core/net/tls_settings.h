// Trust settings of every TLS client in the program (IMAP, SMTP, HTTPS).
//
// The settings are only the PEM text of the trust anchors. There is deliberately no switch that
// turns verification off and no way to add anchors to the shipped set from inside the program:
// main builds tls_settings_shipped(); tests build theirs from a test CA's PEM.
#pragma once

#include <memory>
#include <string>

namespace astel::net {

struct TlsSettings {
  std::string anchors_pem;  // one or more PEM certificates, concatenated
};

// The Mozilla root set compiled into the binary.
TlsSettings tls_settings_shipped();

// Settings whose anchors are exactly the certificates in `pem`.
TlsSettings tls_settings_from_pem(std::string pem);

}  // namespace astel::net
