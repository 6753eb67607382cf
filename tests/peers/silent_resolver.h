// A name server that never answers, for tests of what a hanging name lookup costs.
#pragma once

#include <functional>

namespace astel::test {

// Runs `body` on a thread of its own, in new mount and network namespaces where /etc/resolv.conf
// names a DNS server on the namespace's loopback that reads queries and never answers: a lookup
// of any name not in /etc/hosts (say "mail.example.test") waits on the resolver for half a
// minute. Threads that body starts share the namespaces. Needs root: false, and body not run,
// when the namespaces cannot be made.
bool run_with_silent_resolver(const std::function<void()>& body);

}  // namespace astel::test
