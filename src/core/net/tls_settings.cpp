/*
 * Builds TlsSettings from either the root certificates linked into the binary as a byte array,
 * which is copied into a string once, or PEM text the caller supplies.
 */
#include "core/net/tls_settings.h"

extern "C" const unsigned char astel_mozilla_roots_pem[];
extern "C" const unsigned long astel_mozilla_roots_pem_size;

namespace astel::net {

TlsSettings tls_settings_shipped() {
  static const std::string pem(reinterpret_cast<const char*>(astel_mozilla_roots_pem),
                               astel_mozilla_roots_pem_size);
  return TlsSettings{pem};
}

TlsSettings tls_settings_from_pem(std::string pem) { return TlsSettings{std::move(pem)}; }

}  // namespace astel::net
