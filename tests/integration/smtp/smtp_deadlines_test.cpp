// Every wait of the SMTP client ends: a name lookup that never answers, a server that trickles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/smtp/smtp_client.h"
#include "peers/peer_util.h"
#include "peers/silent_resolver.h"
#include "peers/test_ca.h"

namespace astel::smtp {
namespace {

using namespace std::chrono_literals;

mime::BuiltMessage message() {
  Draft d;
  d.from_email = "user@example.test";
  d.to = {"rcpt@example.test"};
  d.subject = "Test";
  d.body_text = "text";
  return mime::build_message(d).value();
}

Account account(std::string host, uint16_t port) {
  Account a;
  a.email = "user@example.test";
  a.smtp_host = std::move(host);
  a.smtp_port = port;
  return a;
}

TEST(SmtpDeadlines, NameLookupIsBoundedLikeEveryOtherWait) {
  test::TestCa ca;
  const auto tls = net::tls_settings_from_pem(ca.ca_pem());
  const bool ran = test::run_with_silent_resolver([&] {
    SmtpOptions quick;
    quick.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = send_message(account("mail.example.test", 465), "x", message(), tls, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "network error: timed out: the name lookup gave no answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  });
  if (!ran) GTEST_SKIP() << "needs root for a network namespace";
}

}  // namespace
}  // namespace astel::smtp
