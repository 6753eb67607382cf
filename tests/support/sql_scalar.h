// The one number a test's query answers (a count, an id, a stored value), from its first row and
// column. A query that cannot run, or gives no row, throws its DbError, which fails the test.
#pragma once

#include <cstdint>
#include <string>

#include "storage/database.h"

namespace astel::test {

inline int64_t scalar(Database& db, const std::string& sql) {
  auto l = db.lock();
  auto st = l.prepare(sql);
  st.step_row();
  return st.i64(0);
}

}  // namespace astel::test
