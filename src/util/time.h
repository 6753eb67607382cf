// The current time as the database and the UI protocol keep it: Unix seconds, UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace astel {

inline int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace astel
