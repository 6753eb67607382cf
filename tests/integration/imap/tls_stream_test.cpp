// The TLS stream against Dovecot and scripted servers with certificates from a test CA.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/net/tls_stream.h"
#include "integration/imap/shared_dovecot.h"
#include "peers/dovecot_peer.h"
#include "peers/scripted_server.h"

using astel::net::NetError;
using astel::net::Stream;
using astel::net::TlsSettings;
using astel::net::tls_settings_from_pem;
using astel::net::tls_settings_shipped;
using namespace astel::test;

namespace {

// Tests the TLS stream on its own: connecting to the shared peer by IP literal and by name,
// refusing certificates from other authorities or for other names, rejecting invalid server names,
// refused connections, deadline, stall and cancel waits, and STARTTLS upgrades. Scripted servers
// with certificates from a fresh TestCa play the other side where the peer cannot. connect_tls
// returns before the handshake, so certificate failures show up on the first read_line.
DovecotPeer& dovecot() { return shared_dovecot(); }

TEST(TlsStream, ReadsTheGreetingByIpLiteralAndByName) {
  // The same peer certificate must verify both as an address and as a name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto s = Stream::connect_tls(host, dovecot().port(), dovecot().tls_settings());
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_TRUE((*s)->is_tls());
    auto line = (*s)->read_line(4096);
    ASSERT_TRUE(line) << host << ": " << line.error().text;
    // rfind at position 0 returns 0 only when the line starts with "* OK".
    EXPECT_EQ(line->rfind("* OK", 0), 0u) << *line;
  }
}

TEST(TlsStream, RefusesAnAuthorityOutsideTheAnchors) {
  // A second authority that did not issue the peer's certificate, so its anchor does not help.
  TestCa other("Other CA");
  for (const TlsSettings& settings : {tls_settings_shipped(), tls_settings_from_pem(other.ca_pem())}) {
    auto s = Stream::connect_tls("127.0.0.1", dovecot().port(), settings);
    ASSERT_TRUE(s) << s.error().text;  // the handshake waits for the first read
    auto line = (*s)->read_line(4096);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, NetError::Kind::Tls);
    EXPECT_EQ(line.error().text, "invalid peer certificate: unable to get local issuer certificate");
  }
}

TEST(TlsStream, RefusesACertificateForAnotherName) {
  TestCa ca;
  // The certificate names only other.example; the server just sends a greeting.
  ScriptedServer srv(ca.issue({"other.example"}), [](ScriptedConn& c) { c.send("* OK hi\r\n"); });
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto s = Stream::connect_tls(host, srv.port(), tls_settings_from_pem(ca.ca_pem()));
    ASSERT_TRUE(s);
    auto line = (*s)->read_line(4096);
    ASSERT_FALSE(line) << host;
    // The wording differs by host form: a name gives "hostname mismatch", an address "IP address
    // mismatch".
    EXPECT_EQ(line.error().text, "invalid peer certificate: " +
                                     std::string(host == "localhost" ? "hostname mismatch" : "IP address mismatch"));
  }
}

TEST(TlsStream, RefusesAServerNameThatIsNoDnsName) {
  // An empty name, a space, a dollar sign and a leading hyphen all fail in connect_tls itself with
  // the TlsConfig kind, not on a later read.
  for (std::string host : {"bad host", "", "exa$mple.com", "-x.example"}) {
    auto s = Stream::connect_tls(host, 993, dovecot().tls_settings());
    ASSERT_FALSE(s) << host;
    EXPECT_EQ(s.error().kind, NetError::Kind::TlsConfig);
    EXPECT_EQ(s.error().text, "неверное имя сервера: invalid dns name");
  }
}

TEST(TlsStream, ConnectionRefusedIsAConnectError) {
  uint16_t port = free_loopback_port();
  auto s = Stream::connect_plain("127.0.0.1", port);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, NetError::Kind::Connect);
  EXPECT_EQ(s.error().text, "Connection refused (os error 111)");
}

TEST(TlsStream, DeadlineAndCancelEndAWait) {
  TestCa ca;
  // The server reads a line and never writes, so every read below waits until its limit.
  ScriptedServer srv(ca.issue(), [](ScriptedConn& c) { c.read_line(); });  // says nothing
  auto s = Stream::connect_tls("127.0.0.1", srv.port(), tls_settings_from_pem(ca.ca_pem()));
  ASSERT_TRUE(s);
  // The handshake is done first, so the waits below time only the read.
  ASSERT_TRUE((*s)->handshake());
  (*s)->set_wait({std::chrono::steady_clock::now() + std::chrono::milliseconds(150), {}});
  auto line = (*s)->read_line(100);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, NetError::Kind::Timeout);

  (*s)->set_wait({std::nullopt, {}, std::chrono::milliseconds(150)});
  line = (*s)->read_line(100);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, NetError::Kind::Stalled);
  EXPECT_EQ(line.error().text, "timed out: no data for 150 ms");

  std::atomic<bool> stop{false};
  (*s)->set_wait({std::nullopt, [&] { return stop.load(); }});
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  line = (*s)->read_line(100);
  t.join();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, NetError::Kind::Cancelled);
}

TEST(TlsStream, StartTlsUpgradesAPlainDialogue) {
  TestCa ca;
  ScriptedServer srv(
      ca.issue(),
      [](ScriptedConn& c) {
        c.send("220 ready\r\n");
        // The script stops unless it gets exactly "STARTTLS\r\n" after its greeting.
        if (c.read_line() != "STARTTLS\r\n") return;
        c.send("220 go ahead\r\n");
        if (!c.start_tls()) return;
        auto l = c.read_line();
        // The server echoes the first line read after the upgrade, so the reply proves the line
        // crossed TLS.
        c.send("250 secure " + l.value_or("?"));
      },
      /*starttls=*/true);
  auto s = Stream::connect_plain("localhost", srv.port());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->read_line(100).value_or(""), "220 ready\r\n");
  ASSERT_TRUE((*s)->write("STARTTLS\r\n"));
  ASSERT_TRUE((*s)->flush());
  EXPECT_EQ((*s)->read_line(100).value_or(""), "220 go ahead\r\n");
  // The existing plain stream is upgraded in place and verified as "localhost" against the test
  // CA.
  auto up = (*s)->start_tls("localhost", tls_settings_from_pem(ca.ca_pem()));
  ASSERT_TRUE(up) << up.error().text;
  ASSERT_TRUE((*s)->write("EHLO x\r\n"));
  ASSERT_TRUE((*s)->flush());
  EXPECT_EQ((*s)->read_line(100).value_or(""), "250 secure EHLO x\r\n");
}

TEST(TlsStream, StartTlsRefusesPlainBytesAheadOfTheHandshake) {
  TestCa ca;
  // Both lines go out at once before any handshake, so plain bytes follow the go-ahead.
  ScriptedServer srv(ca.issue(), [](ScriptedConn& c) { c.send("220 go\r\n250 injected\r\n"); c.read_line(); },
                     true);
  auto s = Stream::connect_plain("127.0.0.1", srv.port());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->read_line(100));
  // Both lines may arrive in one segment; wait until the second is surely buffered.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char c;
  // One byte of the second line is consumed and the rest stays buffered, so start_tls must refuse
  // with the State kind rather than hand on plain bytes.
  ASSERT_EQ((*s)->read_some(&c, 1).value_or(0), 1u);
  auto up = (*s)->start_tls("127.0.0.1", tls_settings_from_pem(ca.ca_pem()));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, NetError::Kind::State);
}

}  // namespace
