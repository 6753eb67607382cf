// Passes a failure up in one expression, for any tl::expected:
//   auto session = ASTEL_TRY(open_session(...));
//   ASTEL_TRY(store_flags(...));            // expected<void, E>
// Uses a statement expression (GCC and clang both have them).
#pragma once

#include <utility>

#include <tl/expected.hpp>

#define ASTEL_TRY(expr)                                                  \
  ({                                                                     \
    auto&& astel_try_result_ = (expr);                                   \
    if (!astel_try_result_)                                              \
      return ::tl::unexpected(std::move(astel_try_result_).error());     \
    std::move(astel_try_result_).value();                                \
  })
