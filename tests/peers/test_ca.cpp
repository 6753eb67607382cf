/*
 * Creates a CA with the openssl command line in a temporary folder of its own and signs server
 * certificates with it, each issue call writing its own numbered set of files.
 */
#include "peers/test_ca.h"

#include <arpa/inet.h>

namespace astel::test {
namespace {

bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCa::TestCa(const std::string& name) : dir_("astel-ca") {
  ca_path_ = dir_.file("ca.pem");
  key_path_ = dir_.file("ca.key");
  // An EC P-256 key, left unencrypted by -nodes; the CA certificate is valid for three days.
  run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key_path_, "-out", ca_path_, "-days", "3", "-subj", "/CN=" + name, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  ca_pem_ = read_file(ca_path_);
}

ServerCert TestCa::issue(const std::vector<std::string>& names) {
  std::string base = dir_.file("server" + std::to_string(++issued_));
  ServerCert sc{base + ".pem", base + ".key"};
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) san += ",";
    san += (is_ip(names[i]) ? "IP:" : "DNS:") + names[i];
  }
  // The SANs are what clients match host names against; the rest marks the leaf as a server
  // certificate that is no CA.
  write_file(base + ".ext", san +
                                "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                "keyUsage=critical,digitalSignature\n");
  run_checked({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", sc.key_path, "-out", base + ".csr", "-subj", "/CN=" + names.front()});
  // -CAcreateserial makes the serial file on the first issue and reuses it after.
  run_checked({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_path_, "-CAkey", key_path_,
               "-CAcreateserial", "-out", sc.cert_path, "-days", "3", "-extfile", base + ".ext"});
  return sc;
}

}  // namespace astel::test
