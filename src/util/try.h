// Passes a failure up in one expression, for any tl::expected:
//   auto session = ASTEL_TRY(open_session(...));
//   ASTEL_TRY(store_flags(...));            // expected<void, E>
// Uses a statement expression (GCC and clang both have them).
#pragma once

#include <utility>

#include <tl/expected.hpp>

namespace astel::try_detail {

// Debian's tl::expected has no value() for void, so the success value is taken here.
template <typename E>
inline void take(tl::expected<void, E>&&) {}

template <typename T, typename E>
inline T take(tl::expected<T, E>&& result) {
  return std::move(*result);
}

}  // namespace astel::try_detail

#define ASTEL_TRY(expr)                                                           \
  ({                                                                              \
    auto&& astel_try_result_ = (expr);                                            \
    if (!astel_try_result_) return ::tl::unexpected(std::move(astel_try_result_).error()); \
    ::astel::try_detail::take(std::move(astel_try_result_));                      \
  })
