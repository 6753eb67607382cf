/*
 * Drives send_message and smtp_test_connection end to end against local SMTP peers. SmtpPeer plays
 * a full server whose TLS mode, AUTH list, 8BITMIME offer and replies are set per case, while
 * ScriptedSmtp runs a chosen action at a named step of the dialogue. Each test builds a message
 * with mime::build_message and sends it with an Account pointing at the peer. It then checks what
 * the peer stored, or the failure's text, kind and before_envelope flag, which together decide
 * whether the outbox may try again. The log tests install CaptureSink with the filter at trace and
 * set it back to info when done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>

#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/mime/header_writer.h"
#include "core/smtp/smtp_client.h"
#include "peers/peer_util.h"
#include "peers/scripted_smtp.h"
#include "peers/smtp_peer.h"
#include "peers/test_ca.h"
#include "support/read_back.h"
#include "util/base64.h"
#include "util/log.h"

namespace astel::smtp {
namespace {

using test::SmtpPeer;
using test::SmtpPeerOptions;

// Every log line, at every level, for the credential check.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Copies the text under mutex_, the lock base_sink holds while it calls sink_it_, so reading
  // never races a logging thread.
  std::string text() {
    std::lock_guard<std::mutex> l(mutex_);
    return text_;
  }

 protected:
  // Keeps only the message payload, without level or time, one entry per line, so a search matches
  // what was logged and nothing else.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += "\n";
  }
  void flush_() override {}

 private:
  std::string text_;
};

// Two recipients by default, so RCPT runs twice. The body has lines starting with one dot, two
// dots and a lone dot, which the data phase must dot-stuff, so byte equality at the peer shows
// stuffing and unstuffing cancel out. EXPECT is used because gtest's ASSERT macros only work in
// functions returning void.
mime::BuiltMessage message(std::vector<std::string> to = {"rcpt@example.test", "second@example.test"}) {
  Draft d;
  d.from_email = "user@example.test";
  d.to = std::move(to);
  d.subject = "Test";
  d.body_text = "first line\n.leading dot line\n..two dots\n.\nend";
  auto m = mime::build_message(d);
  EXPECT_TRUE(m) << m.error();
  return *m;
}

// The peer's user becomes the account e-mail, which the tests then expect as the AUTH user, with
// its domain as the EHLO name.
Account account(const SmtpPeer& peer, std::string auth_type = "password") {
  Account a;
  a.email = peer.options().user;
  a.smtp_host = peer.host();
  a.smtp_port = peer.port();
  a.auth_type = std::move(auth_type);
  return a;
}

// A fresh peer per case. Setting starttls_port to the peer's own port makes that port a STARTTLS
// one; otherwise the connection starts in TLS. The mechanism column shows the choice: PLAIN over
// LOGIN when both are offered, and XOAUTH2 for an oauth2 account even beside PLAIN.
TEST(SmtpClient, DeliversOverEachSecurityAndMechanism) {
  struct Case {
    const char* name;
    SmtpPeerOptions peer;
    const char* auth_type;
    bool starttls_port;
    const char* mechanism;
  };
  const Case cases[] = {
      {"implicit TLS, PLAIN", {.mode = "tls", .auth = "PLAIN"}, "password", false, "PLAIN"},
      {"implicit TLS, PLAIN first", {.mode = "tls", .auth = "PLAIN,LOGIN"}, "password", false, "PLAIN"},
      {"implicit TLS, LOGIN", {.mode = "tls", .auth = "LOGIN"}, "password", false, "LOGIN"},
      {"STARTTLS port", {.mode = "starttls", .auth = "PLAIN,LOGIN"}, "password", true, "PLAIN"},
      {"OAuth uses XOAUTH2 even beside PLAIN", {.mode = "tls", .auth = "PLAIN,LOGIN,XOAUTH2"}, "oauth2", false, "XOAUTH2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.peer);
    SmtpOptions options;
    if (c.starttls_port) options.starttls_port = peer.port();
    auto m = message();
    auto r = send_message(account(peer, c.auth_type), peer.options().secret, m, peer.tls_settings(), options);
    ASSERT_TRUE(r) << r.error().text;
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, m.bytes);  // dot-stuffing undone by the server gives the very bytes
    EXPECT_EQ(got[0].mail_from, "user@example.test");
    EXPECT_EQ(got[0].rcpt_tos, m.recipients);
    EXPECT_EQ(got[0].ehlo, "example.test");
    EXPECT_EQ(got[0].auth_mechanism, c.mechanism);
    EXPECT_EQ(got[0].auth_user, "user@example.test");
    EXPECT_TRUE(got[0].tls);
  }
}

// Every case must fail with nothing stored at the peer. before_envelope stays true through AUTH
// and is false once the refusal comes at MAIL, RCPT or DATA.
TEST(SmtpClient, RefusalsCarryTheClientTexts) {
  struct Case {
    const char* name;
    SmtpPeerOptions peer;
    const char* auth_type;
    bool starttls_port;
    std::string secret;  // empty: the right one
    const char* error;   // exact, or a prefix when it ends with "*"
    SendFailureKind kind;
    bool before_envelope;
  };
  constexpr auto refused = SendFailureKind::Refused;
  constexpr auto transient = SendFailureKind::Transient;
  const Case cases[] = {
      {"no AUTH offered", {.auth = ""}, "password", false, "",
       "internal client error: No compatible authentication mechanism was found", refused, true},
      {"OAuth against PLAIN only", {.auth = "PLAIN,LOGIN"}, "oauth2", false, "",
       "internal client error: No compatible authentication mechanism was found", refused, true},
      {"password against XOAUTH2 only", {.auth = "XOAUTH2"}, "password", false, "",
       "internal client error: No compatible authentication mechanism was found", refused, true},
      {"STARTTLS port, server without STARTTLS", {.mode = "plain"}, "password", true, "",
       "internal client error: STARTTLS is not supported on this server", refused, true},
      // A TLS failure may be a network that meddles (a captive portal): tried again.
      {"implicit TLS against a plain server", {.mode = "plain"}, "password", false, "", "tls error: *", transient, true},
      {"host name not on the certificate", {.cert_names = {"other.example.test"}}, "password", false, "", "tls error: *",
       transient, true},
      {"wrong password", {.auth = "PLAIN"}, "password", false, "wrong",
       "permanent error (535): 5.7.8 Authentication credentials invalid", refused, true},
      {"wrong password, LOGIN", {.auth = "LOGIN"}, "password", false, "wrong",
       "permanent error (535): 5.7.8 Authentication credentials invalid", refused, true},
      {"wrong token", {.auth = "XOAUTH2"}, "oauth2", false, "wrong",
       "permanent error (535): 5.7.8 Authentication credentials invalid", refused, true},
      {"MAIL refused", {.reply_mail = "451 4.3.0 Try later"}, "password", false, "", "transient error (451): 4.3.0 Try later",
       transient, false},
      {"RCPT refused, multi-line", {.reply_rcpt = "550-5.1.1 No such user\r\n550 5.1.1 Really"}, "password", false, "",
       "permanent error (550): 5.1.1 No such user 5.1.1 Really", refused, false},
      {"DATA refused", {.reply_data = "554 5.6.0 Spam"}, "password", false, "", "permanent error (554): 5.6.0 Spam", refused,
       false},
      {"DATA deferred", {.reply_data = "451 4.7.1 Greylisted"}, "password", false, "",
       "transient error (451): 4.7.1 Greylisted", transient, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.peer);
    SmtpOptions options;
    if (c.starttls_port) options.starttls_port = peer.port();
    // Only the wrong-credential cases fill secret; every other case sends the peer's own.
    auto r = send_message(account(peer, c.auth_type), c.secret.empty() ? peer.options().secret : c.secret, message(),
                          peer.tls_settings(), options);
    ASSERT_FALSE(r);
    std::string want = c.error;
    // rfind(prefix, 0) can match only at position 0, so equality with 0 is a starts-with test:
    // "tls error: *" checks for the prefix "tls error: ".
    if (want.back() == '*') EXPECT_EQ(r.error().text.rfind(want.substr(0, want.size() - 1), 0), 0u) << r.error().text;
    else EXPECT_EQ(r.error().text, want);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().before_envelope, c.before_envelope);
    EXPECT_TRUE(peer.received().empty());
  }
}

// The EHLO name comes from the account's e-mail: a line break in it would start a command of its own.
TEST(SmtpClient, LineBreakInACommandIsNeverSent) {
  // Sink and trace level go in before any send, so the whole dialogue, any rejected command text
  // included, would be captured.
  auto sink = std::make_shared<CaptureSink>();
  log::set_sink(sink);
  log::set_filter("trace");
  // CRLF, a bare LF and a bare CR are each tried. RSET after the break would otherwise arrive as a
  // command of its own.
  for (const char* email : {"user@example.test\r\nRSET", "user@example.test\nRSET", "user@example.test\rRSET"}) {
    SCOPED_TRACE(email);
    SmtpPeer peer;
    Account a = account(peer);
    a.email = email;
    auto r = send_message(a, peer.options().secret, message(), peer.tls_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "internal client error: command text contains a line break");
    EXPECT_TRUE(peer.received().empty());
    // The SmtpServer derived from the same account carries the broken name too, so the connection
    // test has to refuse it by the same check.
    auto test = smtp_test_connection(smtp_server_for(a), peer.tls_settings());
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error(), "internal client error: command text contains a line break");
  }
  log::set_filter("info");
  // RSET occurs only in the tainted e-mail, so finding it in any captured line means that text was
  // logged.
  EXPECT_EQ(sink->text().find("RSET"), std::string::npos) << sink->text();
}

// A Cyrillic local part needs SMTPUTF8, which this peer lacks, as the expected error shows. Kind
// Refused means the outbox will not retry it.
TEST(SmtpClient, NonAsciiEnvelopeNeedsSmtputf8) {
  SmtpPeer peer;
  auto r = send_message(account(peer), peer.options().secret, message({"пользователь@example.test"}), peer.tls_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "internal client error: Envelope contains non-ascii chars but server does not support SMTPUTF8");
  EXPECT_EQ(r.error().kind, SendFailureKind::Refused);
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Encoded words of at most 75 characters, on lines of at most 76 (RFC 2047 §2).
void expect_encoded_words_within_limits(const std::string& data) {
  // Matches =?charset?B-or-Q?text?=, with no whitespace or question mark inside the charset or the
  // text.
  static const std::regex word(R"(=\?[^?\s]+\?[BbQq]\?[^?\s]*\?=)");
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find("\r\n", start);
    std::string line = data.substr(start, end - start);
    start = end + 2;
    if (line.find("=?") == std::string::npos) continue;
    EXPECT_LE(line.size(), 76u) << line;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator(); ++it) {
      EXPECT_LE(it->length(), 75) << it->str();
    }
  }
}

// Subjects, display names and file names, sent through the server and read back by the client's own
// readers, come back as typed: text that looks like an encoded word included.
TEST(SmtpClient, WhatIsTypedReadsBackAsTyped) {
  // Chosen to strain the header encoder: literal look-alikes of encoded words that must come back
  // undecoded, commas, quotes and a backslash in display names, % _ ? = which matter in Q
  // encoding, multi-byte and joined emoji, and long runs without spaces that force splitting into
  // several words.
  const std::vector<std::string> texts = {
      "Литерал =?utf-8?B?0J/RgNC40LLQtdGC?= не слово",
      "see =?iso-8859-1?q?caf=E9?= ok",
      "=?utf-8?q?Bob?=",
      "Иван Петров",
      "Plain ASCII words",
      "Smith, John",
      "J. R. \"Bob\" Dobbs \\ co",
      "100% _under_score? yes=no",
      "Re: Привет",
      "Ünïcödé café",
      "👨‍👩‍👧 семья",
      "a",
      repeated("абвгдеёжзи", 21),  // 210 letters, no space
      repeated("😀", 60),
      repeated("x", 100),
      "https://example.org/" + repeated("a", 120),
      repeated("Очень длинная тема, ", 9) + "конец",
  };
  // One peer serves every text; received().back() is the message of the current iteration.
  SmtpPeer peer;
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    Draft d;
    d.from_email = "user@example.test";
    d.from_name = t;
    // The display name goes through mime::quoted_string, and read_back must give back the original
    // text as the name, with the address after it.
    d.to = {mime::quoted_string(t) + " <rcpt@example.test>"};
    d.subject = t;
    d.body_text = "text";
    d.attachments.push_back({t + ".txt", "text/plain", "x"});
    auto m = mime::build_message(d);
    ASSERT_TRUE(m) << m.error();
    auto r = send_message(account(peer), peer.options().secret, *m, peer.tls_settings());
    ASSERT_TRUE(r) << r.error().text;
    const std::string got = peer.received().back().data;
    // Byte equality shows the transport changed nothing, so the read-back checks test the MIME
    // encoding alone.
    EXPECT_EQ(got, m->bytes);
    auto back = test::read_back(got);
    EXPECT_EQ(back.header.subject, t);
    EXPECT_EQ(back.header.from_name, t);
    EXPECT_EQ(back.header.from_addr, "user@example.test");
    EXPECT_EQ(back.to, (std::vector<test::MailboxBack>{{t, "rcpt@example.test"}}));
    ASSERT_EQ(back.attachments.size(), 1u);
    EXPECT_EQ(back.attachments[0].filename, t + ".txt");
    expect_encoded_words_within_limits(got);
  }
  // A name typed in quotes is the text between them, whatever it looks like.
  Draft d;
  d.from_email = "user@example.test";
  // The quotes belong to the typed name, and read-back must return only the text between them,
  // still undecoded.
  d.from_name = "\"=?utf-8?q?Bob?=\"";
  d.to = {"rcpt@example.test"};
  auto m = mime::build_message(d);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(send_message(account(peer), peer.options().secret, *m, peer.tls_settings()));
  EXPECT_EQ(test::read_back(peer.received().back().data).header.from_name, "=?utf-8?q?Bob?=");
}

// An attached message goes 7bit or 8bit, never base64 (RFC 2046 §5.2.1); 8bit only to a server that
// offers 8BITMIME, which a server without it refuses before the envelope, for the outbox to build again.
TEST(SmtpClient, AttachedMessageTravelsAsAMessage) {
  // The inner message has LF line ends, an encoded subject and an 8bit Cyrillic body, so the outer
  // message cannot stay 7bit.
  const std::string eml = "From: a@example.test\nSubject: =?utf-8?B?0JLQu9C+0LbQtdC90L3QvtC1?=\n"
                          "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nПривет\n";
  Draft d;
  d.from_email = "user@example.test";
  d.to = {"rcpt@example.test"};
  d.subject = "Пересылка";
  d.attachments.push_back({"письмо.eml", "message/rfc822", eml});
  auto m = mime::build_message(d);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->eight_bit);

  SmtpPeer peer;
  ASSERT_TRUE(send_message(account(peer), peer.options().secret, *m, peer.tls_settings()));
  auto got = peer.received().back();
  EXPECT_EQ(got.data, m->bytes);
  // BODY=8BITMIME is the only MAIL FROM parameter, requested because the message is 8-bit.
  EXPECT_EQ(got.mail_options, std::vector<std::string>{"BODY=8BITMIME"});
  EXPECT_NE(got.data.find("Content-Type: message/rfc822;"), std::string::npos) << got.data;
  EXPECT_NE(got.data.find("Content-Transfer-Encoding: 8bit\r\n"), std::string::npos) << got.data;
  auto back = test::read_back(got.data);
  ASSERT_EQ(back.attachments.size(), 1u);
  EXPECT_EQ(back.attachments[0].filename, "письмо.eml");
  // Takes the raw part at the first attachment path and parses it again as a message, so its
  // encoded subject must decode to the expected text.
  auto attached = mime::attachment_part_at(got.data, mime::parse_message_step(got.data)->attachment_paths.at(0));
  ASSERT_TRUE(attached);
  EXPECT_EQ(test::read_back(attached->content).header.subject, "Вложенное");

  // The same built message to a peer without 8BITMIME must fail before anything is stored, with
  // needs_8bitmime set.
  SmtpPeer seven_bit({.eight_bit_mime = false});
  auto refused = send_message(account(seven_bit), seven_bit.options().secret, *m, seven_bit.tls_settings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "internal client error: Message contains non-ascii chars but server does not support 8BITMIME");
  EXPECT_TRUE(refused.error().needs_8bitmime);
  EXPECT_TRUE(seven_bit.received().empty());
}

// Three failures before any SMTP reply: no host, no listener, and a listener that never greets.
TEST(SmtpClient, ConnectionFailures) {
  Account a;
  a.email = "user@example.test";
  // A loopback port expected to have no listener, used once smtp_host is set.
  a.smtp_port = test::free_loopback_port();
  test::TestCa ca;
  auto tls = net::tls_settings_from_pem(ca.ca_pem());

  auto no_host = send_message(a, "x", message(), tls);  // no smtp_host: refused before connecting
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().text.rfind("tls error: ", 0), 0u) << no_host.error().text;
  EXPECT_EQ(no_host.error().kind, SendFailureKind::Refused);  // no host is no network fault

  // The loopback address on the free port refuses the connect: Transient, before the envelope.
  a.smtp_host = "127.0.0.1";
  auto refused = send_message(a, "x", message(), tls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("Connection error: ", 0), 0u) << refused.error().text;
  EXPECT_EQ(refused.error().kind, SendFailureKind::Transient);
  EXPECT_TRUE(refused.error().before_envelope);

  // A server that accepts the connection and never speaks: the wait is bounded.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a port, read back with getsockname. Listening alone completes the
  // TCP handshake without accept, so the client connects and then hears nothing.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  a.smtp_port = ntohs(addr.sin_port);
  SmtpOptions quick;
  // A 300 ms limit against the 5 s bound below, so the test fails only if the wait is not bounded
  // at all.
  quick.timeout = std::chrono::milliseconds(300);
  quick.starttls_port = ntohs(addr.sin_port);  // plain, waiting for the greeting
  auto started = std::chrono::steady_clock::now();
  auto silent = send_message(a, "x", message(), tls, quick);
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text.rfind("network error: ", 0), 0u) << silent.error().text;
  EXPECT_EQ(silent.error().kind, SendFailureKind::Transient);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

using test::Act;
using test::ScriptedSmtp;

// A single recipient and body_bytes copies of 'x'. The drop-in-data case asks for 16 MiB.
mime::BuiltMessage short_message(size_t body_bytes = 5) {
  Draft d;
  d.from_email = "user@example.test";
  d.to = {"rcpt@example.test"};
  d.body_text = std::string(body_bytes, 'x');
  auto m = mime::build_message(d);
  EXPECT_TRUE(m) << m.error();
  return *m;
}

// How far a failed send got decides whether the outbox may try it again: only a connection lost
// after the whole message went out leaves its delivery unknown.
TEST(SmtpClient, FailuresSayHowFarTheMessageGot) {
  // drop hangs up at the named step without a reply; answer wraps a fixed reply into an Act.
  Act drop = [](test::ScriptedConn& c) { c.close(); };
  auto answer = [](const char* reply) { return Act([reply](test::ScriptedConn& c) { c.send(reply); }); };
  // Takes the first line of the data, then hangs up in the middle of it.
  Act drop_in_data = [](test::ScriptedConn& c) {
    c.send("354 go ahead\r\n");
    (void)c.read_line();
    c.close();
  };
  struct Case {
    const char* name;
    const char* at;
    Act act;
    bool big;  // a message far larger than the socket buffers
    SendFailureKind kind;
    bool before_envelope;
    const char* error_start;
  };
  // The steps are greeting, EHLO, AUTH, MAIL, RCPT, DATA and END. before_envelope turns false from
  // MAIL on. Only a drop after END gives DeliveryUnknown, since the whole message was sent and no
  // reply came. A 451 at END is still Transient because the server did answer.
  const Case cases[] = {
      {"greeting dropped", "greeting", drop, false, SendFailureKind::Transient, true, "response error: incomplete response"},
      {"server busy at the greeting", "greeting", answer("421 4.3.2 busy\r\n"), false, SendFailureKind::Transient, true,
       "transient error (421): 4.3.2 busy"},
      {"EHLO dropped", "EHLO", drop, false, SendFailureKind::Transient, true, "response error: incomplete response"},
      {"AUTH deferred", "AUTH", answer("454 4.7.0 try later\r\n"), false, SendFailureKind::Transient, true,
       "transient error (454): 4.7.0 try later"},
      {"AUTH refused", "AUTH", answer("535 5.7.8 no\r\n"), false, SendFailureKind::Refused, true,
       "permanent error (535): 5.7.8 no"},
      {"dropped after MAIL FROM", "MAIL", drop, false, SendFailureKind::Transient, false, "response error: incomplete response"},
      {"RCPT deferred", "RCPT", answer("451 4.3.0 later\r\n"), false, SendFailureKind::Transient, false,
       "transient error (451): 4.3.0 later"},
      {"dropped in the middle of the data", "DATA", drop_in_data, true, SendFailureKind::Transient, false, "network error: "},
      {"dropped after the end of the data", "END", drop, false, SendFailureKind::DeliveryUnknown, false,
       "response error: incomplete response"},
      {"end of the data deferred", "END", answer("451 4.3.0 later\r\n"), false, SendFailureKind::Transient, false,
       "transient error (451): 4.3.0 later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the named step gets the case's action.
    ScriptedSmtp smtp({{c.at, c.act}});
    SmtpOptions options;
    options.timeout = std::chrono::seconds(10);
    // 16 * 1024 * 1024 bytes keeps the client writing when the peer hangs up, so the failure comes
    // as a network error during the data.
    auto r = send_message(smtp.account(), "pw", short_message(c.big ? 16 * 1024 * 1024 : 5), smtp.tls(), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().before_envelope, c.before_envelope) << r.error().text;
    EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << r.error().text;
  }
}

// A server that stops answering costs one time-out: a stream out of step gets no QUIT, and a QUIT
// after a refusal is waited for only briefly.
TEST(SmtpClient, StalledServerCostsOneTimeOut) {
  // Set after each send returns, so a held peer thread stops waiting and the scripted server can
  // end.
  std::atomic<bool> released{false};
  // Blocks the peer without reading or replying, until released or 30 s pass.
  Act hold = [&](test::ScriptedConn&) { test::eventually([&] { return released.load(); }, std::chrono::seconds(30)); };
  Act refuse = [](test::ScriptedConn& c) { c.send("550 5.1.1 no such user\r\n"); };
  struct Case {
    const char* name;
    std::map<std::string, Act> acts;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds at_most;
    const char* error_start;
    bool quit_sent;
  };
  // First case: a 2 s limit with 3.5 s allowed, so a second full wait would overrun it, and no
  // QUIT may follow the stall. Second case: a 20 s limit but 5 s allowed, so the QUIT after the
  // refusal has to end on the 300 ms quit_timeout.
  const Case cases[] = {
      // Before the change, the QUIT that followed waited a second full time-out (4 s in all).
      {"silent after MAIL FROM", {{"MAIL", hold}}, std::chrono::milliseconds(2000), std::chrono::milliseconds(3500),
       "network error: ", false},
      {"silent after the QUIT that follows a refusal", {{"RCPT", Act([&](test::ScriptedConn& c) {
                                                            refuse(c);
                                                            // Reads on until QUIT arrives, proving the client
                                                            // sent it, then stalls.
                                                            while (auto l = c.read_line()) {
                                                              if (l->rfind("QUIT", 0) == 0) return hold(c);
                                                            }
                                                          })}},
       std::chrono::milliseconds(20000), std::chrono::milliseconds(5000), "permanent error (550): ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    released = false;
    ScriptedSmtp smtp(c.acts);
    SmtpOptions options;
    options.timeout = c.timeout;
    options.quit_timeout = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto r = send_message(smtp.account(), "pw", short_message(), smtp.tls(), options);
    auto took = std::chrono::steady_clock::now() - started;
    released = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind(c.error_start, 0), 0u) << r.error().text;
    EXPECT_LT(took, c.at_most);
    bool quit = false;
    // True if any line the server read begins with QUIT.
    for (const auto& l : smtp.server.lines()) quit = quit || l.rfind("QUIT", 0) == 0;
    EXPECT_EQ(quit, c.quit_sent);
  }
}

// All three mechanisms succeed with trace logging on, then the captured text is searched for the
// secret as sent.
TEST(SmtpClient, NoCredentialReachesTheLog) {
  auto sink = std::make_shared<CaptureSink>();
  log::set_sink(sink);
  log::set_filter("trace");
  for (const char* mech : {"PLAIN", "LOGIN", "XOAUTH2"}) {
    SmtpPeer peer({.auth = mech});
    auto r = send_message(account(peer, std::string(mech) == "XOAUTH2" ? "oauth2" : "password"), peer.options().secret,
                          message(), peer.tls_settings());
    ASSERT_TRUE(r) << r.error().text;
  }
  log::set_filter("info");
  std::string logged = sink->text();
  // Guards the absence checks: if nothing of the dialogue were logged, they would pass trivially.
  EXPECT_NE(logged.find("EHLO example.test"), std::string::npos) << "the dialogue is logged at debug";
  // A default SmtpPeerOptions holds the same secret each peer used.
  const std::string secret = SmtpPeerOptions{}.secret;
  // Needles: the raw secret, its base64, the base64 SASL PLAIN response (NUL, user, NUL, secret),
  // the base64 XOAUTH2 string, and the text "SMTP > AUTH".
  for (const std::string& needle :
       {secret, base64_encode(secret), base64_encode(std::string(1, '\0') + "user@example.test" + '\0' + secret),
        base64_encode("user=user@example.test\x01" "auth=Bearer " + secret + "\x01\x01"), std::string("SMTP > AUTH")}) {
    EXPECT_EQ(logged.find(needle), std::string::npos) << needle;
  }
}

// No port gives 465, and only 587 turns on STARTTLS. client_name is the text after the first @ up
// to the next one (a@b@c gives b), empty when nothing follows, and localhost without an @. The
// host is smtp_host unchanged.
TEST(SmtpSettings, AccountToServer) {
  struct Case {
    const char* email;
    std::optional<int32_t> port;
    uint16_t want_port;
    bool starttls;
    const char* client_name;
  };
  const Case cases[] = {
      {"me@mail.example.org", std::nullopt, 465, false, "mail.example.org"},
      {"me@example.org", 587, 587, true, "example.org"},
      {"me@example.org", 465, 465, false, "example.org"},
      {"me@example.org", 25, 25, false, "example.org"},
      {"a@b@c", 2525, 2525, false, "b"},
      {"user@", 465, 465, false, ""},
      {"nobody", 465, 465, false, "localhost"},
  };
  for (const auto& c : cases) {
    Account a;
    a.email = c.email;
    a.smtp_host = "smtp.example.org";
    a.smtp_port = c.port;
    SmtpServer s = smtp_server_for(a);
    EXPECT_EQ(s.port, c.want_port) << c.email;
    EXPECT_EQ(s.starttls, c.starttls) << c.email;
    EXPECT_EQ(s.client_name, c.client_name) << c.email;
    EXPECT_EQ(s.host, "smtp.example.org");
  }
}

}  // namespace
}  // namespace astel::smtp
