// ASTEL_TEST_OAUTH of the test host: points providers' token endpoints and mail servers at loopback
// peers. A JSON object by provider id, each entry
//   {"tokenUrl": "https://...", "imapHost": ..., "imapPort": N, "smtpHost": ..., "smtpPort": N}
// with every key required and no other key.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/signin/oauth.h"

namespace astel::testhost {

// Changes only the named providers of setup; the error says which entry and key is wrong.
tl::expected<void, std::string> apply_test_oauth(OAuthSetup& setup, std::string_view text);

}  // namespace astel::testhost
