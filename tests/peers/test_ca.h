// A throw-away certificate authority and server certificates made with the openssl CLI, so TLS
// clients verify chains and host names for real against local servers.
#pragma once

#include <string>
#include <vector>

#include "peers/peer_util.h"

namespace astel::test {

struct ServerCert {
  std::string cert_path;  // PEM, the leaf only
  std::string key_path;   // PEM, unencrypted
};

class TestCa {
 public:
  // Makes the CA key and certificate in a temporary folder of its own.
  explicit TestCa(const std::string& name = "Astel Test CA");
  // A server certificate for the given names; entries that are IP literals become IP SANs.
  ServerCert issue(const std::vector<std::string>& names = {"localhost", "127.0.0.1"});
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_path() const { return ca_path_; }

 private:
  TempDir dir_;
  std::string ca_path_, key_path_, ca_pem_;
  int issued_ = 0;
};

}  // namespace astel::test
