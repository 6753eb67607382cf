/*
 * Keeps one lazily started peer for the whole test binary and gives each test a numbered user of
 * its own on it.
 */
#include "integration/imap/shared_dovecot.h"

namespace astel::test {

DovecotPeer& shared_dovecot() {
  // A function-local static is built on the first call only, and C++ makes that first build
  // thread-safe.
  static DovecotPeer peer;
  return peer;
}

std::string fresh_user(const std::string& name) {
  static int n = 0;
  std::string user = name + std::to_string(++n) + "@example.test";
  shared_dovecot().add_user(user, "pw-" + name);
  return user;
}

}  // namespace astel::test
