// The "ops:failed" events the worker told, for the tests of changes that fail for good.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/peer_util.h"
#include "support/fake_shell.h"

namespace astel::test {

// The payloads so far, once at least n have come: the worker tells them after a run of the account
// on a thread of its own.
inline std::vector<std::string> ops_failed_events(testing::FakeShell& shell, size_t n) {
  auto told = [&] {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell.events())
      if (name == "ops:failed") out.push_back(payload);
    return out;
  };
  EXPECT_TRUE(eventually([&] { return told().size() >= n; })) << "fewer than " << n << " ops:failed";
  return told();
}

}  // namespace astel::test
