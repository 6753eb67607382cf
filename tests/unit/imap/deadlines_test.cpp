// Every wait of the IMAP client ends: scripted servers that go quiet at each point of a
// conversation, with short injected limits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/imap/imap_ops.h"
#include "core/imap/imap_pool.h"
#include "peers/scripted_server.h"
#include "peers/silent_resolver.h"

using namespace astel::imap;
using namespace astel::test;
using namespace std::chrono_literals;

namespace {

TestCa& ca() {
  static TestCa c;
  return c;
}
const ServerCert& cert() {
  static ServerCert s = ca().issue();
  return s;
}
astel::net::TlsSettings settings() { return astel::net::tls_settings_from_pem(ca().ca_pem()); }

ImapTimeouts short_limits() {
  ImapTimeouts t;
  t.connect = 300ms;
  t.response = 300ms;
  return t;
}

// Waits until the client hangs up, so the script never ends the conversation itself.
void hold(ScriptedConn& c) {
  while (c.read_line()) {
  }
}

ImapResult<ImapSessionPtr> connect(const ScriptedServer& srv, const ImapTimeouts& t = short_limits()) {
  return connect_password(settings(), "127.0.0.1", srv.port(), "u@x.test", "p", t);
}

ScriptedServer::Script logged_in(std::function<void(ScriptedConn&)> rest) {
  return [rest](ScriptedConn& c) {
    c.send("* OK ready\r\n");
    if (!c.read_line()) return;
    c.send("a1 OK [CAPABILITY IMAP4rev1] in\r\n");
    rest(c);
  };
}

template <typename F>
std::chrono::milliseconds timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(ImapDeadlines, QuietServerEndsTheConnectWithATimeout) {
  const std::string setup_ended = "IMAP: operation timed out", no_data = "IMAP: timed out: no data for 300 ms";
  struct Case {
    const char* name;
    std::optional<ServerCert> cert;  // none: a plain server that never answers the TLS hello
    ScriptedServer::Script script;
    std::string failure;  // the set-up's deadline, or once greeted the stall limit of an exchange
  } cases[] = {
      {"no TLS handshake", std::nullopt, hold, setup_ended},
      {"no greeting", cert(), hold, setup_ended},
      {"no answer to LOGIN", cert(),
       [](ScriptedConn& c) {
         c.send("* OK ready\r\n");
         hold(c);
       },
       no_data},
      {"greeting cut off", cert(),
       [](ScriptedConn& c) {
         c.send("* OK [CAPABILITY IMAP4rev1");
         hold(c);
       },
       setup_ended},
  };
  for (auto& c : cases) {
    ScriptedServer srv(c.cert, c.script);
    ImapResult<ImapSessionPtr> s;
    auto took = timed([&] { s = connect(srv); });
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(imap_error_display(s.error()), c.failure) << c.name;
    EXPECT_LT(took, 3s) << c.name;
  }
}

// The lookup, the connect, the TLS handshake and the greeting share one deadline: a server that
// keeps each byte within every other limit, or takes a while at each step, is given up by it.
// Once greeted, the exchanges' own limits apply instead.
TEST(ImapDeadlines, ConnectionSetUpEndsByOneDeadline) {
  ImapTimeouts t = short_limits();
  t.connect = 600ms;
  t.response = 900ms;
  t.floor = {1024, 1500ms};  // the floor would end a trickle only well after the set-up's deadline
  // `pieces` bytes, one every 50 ms (2 s in all): never a pause near a limit, ever too few bytes.
  auto drip = [](ScriptedConn& c, int pieces) {
    for (int i = 0; i < pieces; ++i) {
      std::this_thread::sleep_for(50ms);
      c.send("x");
    }
  };
  struct Case {
    const char* name;
    std::optional<ServerCert> cert;
    bool starttls;  // a TLS server that waits before it takes the handshake
    ScriptedServer::Script script;
    bool connects;
  } cases[] = {
      // A TLS record announced at its largest, whose bytes then come one at a time.
      {"handshake trickled", std::nullopt, false,
       [&](ScriptedConn& c) {
         c.send(std::string("\x16\x03\x03\x40\x00", 5));
         drip(c, 40);
       },
       false},
      {"greeting trickled", cert(), false,
       [&](ScriptedConn& c) {
         c.send("* OK ");
         drip(c, 40);
       },
       false},
      // 400 ms before the handshake and 400 before the greeting: each within the 600 ms, not both.
      {"slow handshake, then a slow greeting", cert(), true,
       [](ScriptedConn& c) {
         std::this_thread::sleep_for(400ms);
         if (!c.start_tls()) return;
         std::this_thread::sleep_for(400ms);
         c.send("* OK ready\r\n");
         if (!c.read_line()) return;
         c.send("a1 OK in\r\n");
         hold(c);
       },
       false},
      // A third of the set-up's time gone, and a LOGIN answer slower than what is left of it: LOGIN
      // still gets the exchanges' full limit. The margins leave a busy machine room for the handshake.
      {"slow set-up, then a slow LOGIN answer", cert(), true,
       [](ScriptedConn& c) {
         std::this_thread::sleep_for(100ms);
         if (!c.start_tls()) return;
         std::this_thread::sleep_for(100ms);
         c.send("* OK ready\r\n");
         if (!c.read_line()) return;
         std::this_thread::sleep_for(500ms);
         c.send("a1 OK in\r\n");
         hold(c);
       },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv(c.cert, c.script, c.starttls);
    auto s = connect(srv, t);
    if (c.connects) {
      ASSERT_TRUE(s) << imap_error_display(s.error());
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(imap_error_display(s.error()), "IMAP: operation timed out");
    EXPECT_TRUE(is_connection_failure(s.error()));
  }
}

TEST(ImapDeadlines, AnswerThatStopsBreaksTheSession) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"nothing at all", ""},
      {"untagged data, no completion", "* 3 EXISTS\r\n"},
      {"stopped inside a literal", "* 1 FETCH (UID 1 BODY[] {100}\r\nabc"},
      {"stopped inside a line", "* 1 FETCH (UID 1 FL"},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(cert(), logged_in([&](ScriptedConn& conn) {
      if (!conn.read_line()) return;
      conn.send(c.answer);
      hold(conn);
    }));
    auto s = connect(srv);
    ASSERT_TRUE(s) << c.name << ": " << imap_error_display(s.error());
    auto r = noop_check_step(**s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(imap_error_display(r.error()), "IMAP: timed out: no data for 300 ms") << c.name;
    EXPECT_TRUE(is_connection_failure(r.error())) << c.name;
    EXPECT_TRUE((*s)->is_broken()) << c.name;
  }
}

TEST(ImapDeadlines, CancelBetweenResponsesBreaksTheSessionAndItIsNeverPooled) {
  ScriptedServer srv(cert(), logged_in(hold));
  std::atomic<bool> give_up{false};
  ImapTimeouts t = short_limits();
  t.response = 30s;  // only the cancel can end the wait
  t.cancelled = [&] { return give_up.load(); };
  int opened = 0;
  astel::PoolOptions quick_check;
  quick_check.noop_limit = 300ms;
  astel::PoolRegistry pools([&](int64_t, astel::LeaseFailure&) -> astel::PayloadResult<ImapSessionPtr> {
    ++opened;
    auto s = connect(srv, t);
    if (!s) return tl::unexpected(astel::ErrorPayload{"IMAP_ERROR", imap_error_display(s.error())});
    return *s;
  }, quick_check);
  {
    auto lease = pools.lease_session(1);
    ASSERT_TRUE(lease);
    std::thread stop([&] {
      std::this_thread::sleep_for(100ms);
      give_up = true;
    });
    auto r = noop_check_step(lease->session());  // the server never answers
    stop.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(imap_error_display(r.error()), "IMAP: operation cancelled");
    EXPECT_FALSE(r.error().quiet);
    EXPECT_TRUE(is_connection_failure(r.error()));
    EXPECT_TRUE(lease->session().is_broken());
    // The caller does not say: the broken session still stays out of the pool.
  }
  give_up = false;
  auto again = pools.lease_session(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(opened, 2);
  auto lines = srv.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a2 NOOP\r\n"), 1);  // never checked for reuse
}

TEST(ImapDeadlines, AnswerThatKeepsStreamingNeverTimesOut) {
  // 12 pieces 60 ms apart: 720 ms in all, over twice the limit, never 300 ms without a byte.
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;
    c.send("* 1 FETCH (UID 5 BODY[] {12}\r\n");
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(60ms);
      c.send("x");
    }
    c.send(")\r\na2 OK done\r\n");
    hold(c);
  }));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  auto ex = (*s)->begin();
  ASSERT_TRUE(ex);
  std::optional<std::string> body;
  auto r = ex->command("UID FETCH 5 BODY[]", [&](Response& resp) {
    if (auto* f = std::get_if<FetchData>(&resp)) body = f->sections.at(0).data;
  });
  ASSERT_TRUE(r) << imap_error_display(r.error());
  EXPECT_EQ(body, std::string(12, 'x'));
}

// `head`, then `pieces` pieces of `piece_size` bytes, one every `gap`.
void trickle(ScriptedConn& c, const std::string& head, std::size_t pieces, std::size_t piece_size,
             std::chrono::milliseconds gap) {
  c.send(head);
  for (std::size_t i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(gap);
    c.send(std::string(piece_size, 'x'));
  }
}

TEST(ImapDeadlines, TrickleEndsWithANetworkFailureWhileASteadyTransferDoesNot) {
  ImapTimeouts t = short_limits();
  t.floor = {2000, 300ms};  // each byte comes well within the stall limit, too few in a window
  t.exchange = 10s;
  struct Case {
    const char* name;
    std::function<void(ScriptedConn&)> answer;
    std::optional<std::string> failure;  // none: the fetch succeeds
  } cases[] = {
      {"a line, one byte at a time", [](ScriptedConn& c) { trickle(c, "* OK ", 50, 1, 20ms); },
       "IMAP: timed out: less than 2000 bytes in 300 ms"},
      {"a literal, one byte at a time",
       [](ScriptedConn& c) { trickle(c, "* 1 FETCH (UID 5 BODY[] {400}\r\n", 50, 1, 20ms); },
       "IMAP: timed out: less than 2000 bytes in 300 ms"},
      // 120 KiB in about 1.5 s: many windows, each with far more than the floor.
      {"a large literal, steadily",
       [](ScriptedConn& c) {
         trickle(c, "* 1 FETCH (UID 5 BODY[] {122880}\r\n", 30, 4096, 50ms);
         c.send(")\r\na2 OK done\r\n");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv(cert(), logged_in([&](ScriptedConn& conn) {
      if (!conn.read_line()) return;
      c.answer(conn);
      hold(conn);
    }));
    auto s = connect(srv, t);
    ASSERT_TRUE(s);
    ImapResult<std::optional<std::string>> body;
    auto took = timed([&] {
      auto ex = (*s)->begin();
      ASSERT_TRUE(ex);
      std::optional<std::string> got;
      auto r = ex->command("UID FETCH 5 BODY.PEEK[]", [&](Response& resp) {
        if (auto* f = std::get_if<FetchData>(&resp)) got = f->sections.at(0).data;
      });
      if (r) body = got;
      else body = tl::unexpected(r.error());
    });
    if (c.failure) {
      ASSERT_FALSE(body);
      EXPECT_EQ(imap_error_display(body.error()), *c.failure);
      EXPECT_TRUE((*s)->is_broken());
      EXPECT_LT(took, 3s);
    } else {
      ASSERT_TRUE(body) << imap_error_display(body.error());
      EXPECT_EQ(*body, std::string(122880, 'x'));
      EXPECT_FALSE((*s)->is_broken());
    }
  }
}

TEST(ImapDeadlines, ExchangeHasAnUpperBoundHoweverTheBytesKeepComing) {
  // Small answers that each arrive whole and quickly, for ever: only the exchange's own limit ends it.
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;
    for (int i = 0; i < 60; ++i) {
      c.send("* OK still working on it, please wait a little longer\r\n");
      std::this_thread::sleep_for(20ms);
    }
    hold(c);
  }));
  ImapTimeouts t = short_limits();
  t.floor = {10, 300ms};
  t.exchange = 600ms;
  auto s = connect(srv, t);
  ASSERT_TRUE(s);
  ImapResult<void> r;
  auto took = timed([&] { r = noop_check_step(**s); });
  ASSERT_FALSE(r);
  EXPECT_EQ(imap_error_display(r.error()), "IMAP: operation timed out");
  EXPECT_TRUE((*s)->is_broken());
  EXPECT_GE(took, 500ms);  // counted from the exchange's start, not from the login
  EXPECT_LT(took, 3s);
}

TEST(ImapDeadlines, NoopCheckHasItsOwnShorterLimit) {
  ScriptedServer srv(cert(), logged_in([](ScriptedConn& c) {
    if (!c.read_line()) return;
    std::this_thread::sleep_for(200ms);  // within the session's limit, over the check's
    c.send("a2 OK late\r\n");
    hold(c);
  }));
  ImapTimeouts t = short_limits();
  t.response = 2s;
  auto s = connect(srv, t);
  ASSERT_TRUE(s);
  auto r = noop_check_step(**s, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(imap_error_display(r.error()), "IMAP: timed out: no data for 100 ms");
  EXPECT_TRUE((*s)->is_broken());
}

TEST(ImapDeadlines, NameLookupIsBoundedLikeTheConnect) {
  const bool ran = run_with_silent_resolver([] {
    ImapResult<ImapSessionPtr> s;
    auto took = timed([&] { s = connect_password(settings(), "mail.example.test", 993, "u@x.test", "p", short_limits()); });
    ASSERT_FALSE(s);
    EXPECT_EQ(imap_error_display(s.error()), "IO: timed out: the name lookup gave no answer");
    EXPECT_LT(took, 3s);

    // A cancel (an attempt given up) ends the lookup too, long before the connect limit.
    ImapTimeouts patient = short_limits();
    patient.connect = 30s;
    const auto start = std::chrono::steady_clock::now();
    patient.cancelled = [start] { return std::chrono::steady_clock::now() - start > 100ms; };
    took = timed([&] { s = connect_password(settings(), "mail.example.test", 993, "u@x.test", "p", patient); });
    ASSERT_FALSE(s);
    EXPECT_EQ(imap_error_display(s.error()), "IO: operation cancelled");
    EXPECT_LT(took, 3s);
  });
  if (!ran) GTEST_SKIP() << "needs root for a network namespace";
}

TEST(ImapDeadlines, DefaultsAreFarAboveASlowServer) {
  ImapTimeouts t;
  EXPECT_EQ(t.connect, 30s);
  EXPECT_EQ(t.response, 60s);
  EXPECT_EQ(t.floor.bytes, 1024u);
  EXPECT_EQ(t.floor.window, 60s);
  EXPECT_EQ(t.exchange, 30min);
  EXPECT_EQ(astel::kPoolPermitWait, 30s);
  EXPECT_EQ(astel::kPoolNoopLimit, 10s);
}

// The client's socket to `port`, found among this process's descriptors.
int client_socket_to(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      found = fd;
  }
  ::closedir(d);
  return found;
}

TEST(ImapDeadlines, KeepaliveNoticesADeadPeerInAboutAMinute) {
  ScriptedServer srv(cert(), logged_in(hold));
  auto s = connect(srv);
  ASSERT_TRUE(s);
  int fd = client_socket_to(srv.port());
  ASSERT_GE(fd, 0);
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = opt(IPPROTO_TCP, TCP_KEEPIDLE), interval = opt(IPPROTO_TCP, TCP_KEEPINTVL),
            count = opt(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(interval, 10);
  EXPECT_EQ(count, 3);
  EXPECT_LE(idle + interval * count, 90);
}

TEST(PoolPermits, WaitIsBoundedAndKeepsArrivalOrder) {
  astel::FifoSemaphore sem(1);
  ASSERT_TRUE(sem.acquire_for(10ms));
  auto took = timed([&] { EXPECT_FALSE(sem.acquire_for(100ms)); });
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);

  // The one that gave up leaves the line: the next waiter is served on release.
  std::atomic<int> order{0};
  int first = 0, second = 0;
  std::thread a([&] {
    if (sem.acquire_for(5s)) first = ++order;
    sem.release();
  });
  std::this_thread::sleep_for(50ms);
  std::thread b([&] {
    if (sem.acquire_for(5s)) second = ++order;
    sem.release();
  });
  std::this_thread::sleep_for(50ms);
  sem.release();
  a.join();
  b.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(sem.available(), 1);
}

}  // namespace
