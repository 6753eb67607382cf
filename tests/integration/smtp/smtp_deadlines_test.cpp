// Every wait of the SMTP client ends: a name lookup that never answers, a server that trickles.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "core/smtp/smtp_client.h"
#include "peers/scripted_smtp.h"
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

SmtpOptions limits(std::chrono::milliseconds operation, std::chrono::milliseconds dialogue) {
  SmtpOptions o;
  o.timeout = operation;
  o.dialogue = dialogue;
  return o;
}

TEST(SmtpDeadlines, NameLookupIsBoundedLikeEveryOtherWait) {
  test::TestCa ca;
  const auto tls = net::tls_settings_from_pem(ca.ca_pem());
  const bool ran = test::run_with_silent_resolver([&] {
    SmtpOptions quick;
    quick.timeout = 300ms;
    Account a;
    a.email = "user@example.test";
    a.smtp_host = "mail.example.test";
    a.smtp_port = 465;
    const auto start = std::chrono::steady_clock::now();
    auto r = send_message(a, "x", message(), tls, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "network error: timed out: the name lookup gave no answer");
    EXPECT_EQ(r.error().kind, SendFailureKind::Transient);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  });
  if (!ran) GTEST_SKIP() << "needs root for a network namespace";
}

TEST(SmtpDeadlines, TrickleEndsWithANetworkFailure) {
  struct Case {
    const char* name;
    std::map<std::string, test::Act> acts;
    SmtpOptions options;
    std::chrono::milliseconds ends_within;  // the failed step, then a QUIT under what is left
  } cases[] = {
      // Each byte well within the operation limit: the reply as a whole is not.
      {"greeting one byte at a time",
       {{"greeting",
         [](test::ScriptedConn& c) {
           for (int i = 0; i < 50; ++i) {
             c.send("2");
             std::this_thread::sleep_for(20ms);
           }
         }}},
       limits(300ms, kSmtpDialogueLimit), 2s},
      // Every 64 KiB chunk within the operation limit: the dialogue as a whole is not.
      {"message read a little at a time",
       {{"DATA",
         [](test::ScriptedConn& c) {
           c.send("354 go\r\n");
           for (int i = 0; i < 100 && c.read_bytes(16 * 1024); ++i) std::this_thread::sleep_for(20ms);
         }}},
       limits(2s, 700ms), 1500ms},
  };
  mime::BuiltMessage big = message();
  big.bytes += std::string(8 << 20, 'x');
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedSmtp smtp(c.acts);
    const auto start = std::chrono::steady_clock::now();
    auto r = send_message(smtp.account(), "x", big, smtp.tls(), c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "network error: operation timed out");
    EXPECT_EQ(r.error().kind, SendFailureKind::Transient);  // the whole message never went out
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.ends_within);
  }
}

}  // namespace
}  // namespace astel::smtp
