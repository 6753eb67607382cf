#pragma once

#include <string>

#include "peers/dovecot_peer.h"

namespace astel::test {

// One Dovecot for the whole binary, started on first use and stopped at exit.
DovecotPeer& shared_dovecot();

// A user of its own for one test (so tests do not see each other's mail); password "pw-<name>".
std::string fresh_user(const std::string& name);

}  // namespace astel::test
