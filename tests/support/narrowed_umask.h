// The umasks of a test that checks the modes of what the program makes: the user's (027 here, neither of
// the usual ones) kept as the program keeps it at start, and the program's own 077 only while a scope
// lives, so that the test's peers (Dovecot reading its files as another user) keep the test's umask.
#pragma once

#include <sys/stat.h>

#include "util/user_files.h"

namespace astel::test {

// From a static initializer, before any thread: 027 is then the user's umask for the whole binary.
inline bool keep_user_umask_027() {
  mode_t own = ::umask(027);
  narrow_umask_keeping_users();
  ::umask(own);
  return true;
}

// While it lives the process has the program's own umask.
struct ProgramsOwnUmask {
  mode_t before = ::umask(077);
  ~ProgramsOwnUmask() { ::umask(before); }
};

}  // namespace astel::test
