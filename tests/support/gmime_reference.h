// GMime's reading of a Date value, which our own reader must match: unix seconds, or nothing when
// GMime cannot read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gmime/gmime.h>

#include "core/mime/gmime_init.h"

namespace astel::test {

inline std::optional<int64_t> gmime_date_seconds(const std::string& value) {
  mime::ensure_gmime_initialized();
  GDateTime* dt = g_mime_utils_header_decode_date(value.c_str());
  if (!dt) return std::nullopt;
  const int64_t seconds = g_date_time_to_unix(dt);
  g_date_time_unref(dt);
  return seconds;
}

}  // namespace astel::test
