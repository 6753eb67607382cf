// The outbox worker end to end: compose_send, the worker's passes, the loopback SMTP server and the
// Sent copy in a private Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <new>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/compose.h"
#include "core/signin/credentials.h"
#include "core/imap/imap_pool.h"
#include "core/signin/session_opener.h"
#include "core/signin/oauth.h"
#include "core/sending/outbox.h"
#include "peers/dovecot_peer.h"
#include "peers/peer_util.h"
#include "peers/scripted_smtp.h"
#include "peers/smtp_peer.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "support/memory_secret_store.h"
#include "support/fake_shell.h"
#include "support/read_back.h"
#include "util/base64.h"

namespace astel {
namespace {

test::DovecotPeer& dovecot() {
  static test::DovecotPeer* peer = new test::DovecotPeer();
  return *peer;
}

struct Row {
  std::string status;
  std::optional<std::string> error;
};

class Outbox : public ::testing::Test {
 protected:
  void SetUp() override { start(test::SmtpPeerOptions{}); }

  void start(test::SmtpPeerOptions smtp_options, bool saves_sent = false, bool sent_folder = true) {
    dir = std::make_unique<test::TempDir>("astel-outbox");
    auto opened = init_database(dir->path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    user = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "@example.test";
    for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    dovecot().add_user(user, "imap-pass");
    // One password serves both servers here.
    smtp_options.user = user;
    smtp_options.secret = "imap-pass";
    smtp = std::make_unique<test::SmtpPeer>(smtp_options);
    Account a;
    a.email = user;
    a.provider = "custom";
    a.imap_host = dovecot().host();
    a.imap_port = dovecot().port();
    a.smtp_host = smtp->host();
    a.smtp_port = smtp->port();
    a.auth_type = "password";
    a.smtp_saves_sent = saves_sent;
    auto id = insert_account(*db, a);
    ASSERT_TRUE(id) << app_error_display(id.error());
    account_id = *id;
    if (sent_folder) {
      db->lock().prepare("INSERT INTO folders (account_id, name, role) VALUES (?1, 'Sent', 'sent')").bind(1, account_id).run();
    }
    (void)secrets.put(password_credential_name(user), "imap-pass");

    pools = std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, dovecot().tls_settings()}));
    services.db = db.get();
    services.secrets = &secrets;
    services.pools = pools.get();
    services.shell = &shell;
    services.smtp_tls = smtp->tls_settings();
    services.interval = std::chrono::milliseconds(100);
  }

  DraftIn draft(std::string subject = "Hello") {
    DraftIn d;
    d.account_id = account_id;
    d.from_email = user;
    d.to = {"rcpt@example.test"};
    d.subject = std::move(subject);
    d.body_text = "body";
    return d;
  }

  int64_t queue(int64_t undo = 0) {
    auto id = compose_send(*db, draft(), undo, std::nullopt);
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }

  Row row(int64_t id) {
    auto l = db->lock();
    auto st = l.prepare("SELECT status, error FROM outbox WHERE id = ?1");
    st.bind(1, id).step_row();
    return {st.text(0), st.opt_text(1)};
  }

  // The "outbox:status" payloads as sent, in order; with a status, only those of it.
  std::vector<std::string> payloads(std::string_view status = {}) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell.events()) {
      if (name == "outbox:status" && (status.empty() || nlohmann::json::parse(payload)["status"] == status)) out.push_back(payload);
    }
    return out;
  }
  std::vector<nlohmann::json> events(std::string_view status = {}) {
    std::vector<nlohmann::json> out;
    for (const auto& p : payloads(status)) out.push_back(nlohmann::json::parse(p));
    return out;
  }

  std::unique_ptr<test::SmtpPeer> smtp;
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<Database> db;
  test::MemorySecretStore secrets;
  std::unique_ptr<PoolRegistry> pools;
  testing::FakeShell shell;
  OutboxServices services;
  std::string user;
  int64_t account_id = 0;
};

TEST_F(Outbox, SendsAndAppendsTheVeryBytesToSent) {
  int64_t id = queue(0);
  outbox_pass(services);
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_FALSE(row(id).error);
  auto got = smtp->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"rcpt@example.test"});
  auto uids = dovecot().uids(user, "Sent");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_NE(dovecot().flags(user, "Sent", uids[0]).find("\\Seen"), std::string::npos);
  // Same Message-ID and Date: the copy is what the server accepted, not a second build.
  std::string copy = dovecot().doveadm({"fetch", "-u", user, "hdr", "mailbox", "Sent", "uid", std::to_string(uids[0])});
  size_t mid = got[0].data.find("Message-Id: ");
  ASSERT_NE(mid, std::string::npos);
  std::string mid_line = got[0].data.substr(mid, got[0].data.find('\r', mid) - mid);
  EXPECT_NE(copy.find(mid_line), std::string::npos) << mid_line;
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(), nlohmann::json::parse(R"({"id":)" + std::to_string(id) +
                                                R"(,"status":"sent","error":null,"appendFailed":false})").dump());
  // A sent row is final.
  outbox_pass(services);
  EXPECT_EQ(smtp->received().size(), 1u);
}

// A saved .eml the user attached goes as a message, 8bit where the server offers 8BITMIME; to one
// that does not, the worker builds it again with the message as base64 data under its name. Either
// way the attached message reads back with its subject, and the Sent copy is the very bytes sent.
TEST_F(Outbox, AttachedMessageGoes8BitOrAsDataAsTheServerAllows) {
  const std::string eml = "From: a@example.test\r\nSubject: =?utf-8?B?0JLQu9C+0LbQtdC90L3QvtC1?=\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nПривет\r\n";
  struct Case {
    bool eight_bit_mime;
    const char* type;
    const char* encoding;
  } cases[] = {{true, "message/rfc822", "8bit"}, {false, "application/octet-stream", "base64"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    start({.eight_bit_mime = c.eight_bit_mime});
    DraftIn in = draft("Пересылка");
    in.attachments.push_back({"письмо.eml", "message/rfc822", base64_encode(eml)});
    auto id = compose_send(*db, in, 0, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    outbox_pass(services);
    EXPECT_EQ(row(*id).status, "sent") << row(*id).error.value_or("");
    auto got = smtp->received();
    ASSERT_EQ(got.size(), 1u);
    const std::string& data = got[0].data;
    EXPECT_NE(data.find(std::string("Content-Type: ") + c.type), std::string::npos) << data;
    EXPECT_NE(data.find(std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n", data.find(c.type)), std::string::npos);
    auto back = test::read_back(data);
    ASSERT_EQ(back.attachments.size(), 1u);
    EXPECT_EQ(back.attachments[0].filename, "письмо.eml");
    auto attached = mime::attachment_part_at(data, mime::parse_message_step(data)->attachment_paths.at(0));
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->content, eml);
    EXPECT_EQ(test::read_back(attached->content).header.subject, "Вложенное");
    uint32_t uid = dovecot().uids(user, "Sent").back();
    std::string copy = dovecot().doveadm({"fetch", "-u", user, "text", "mailbox", "Sent", "uid", std::to_string(uid)});
    std::string stored;  // Dovecot keeps and prints LF line ends
    for (char ch : data)
      if (ch != '\r') stored.push_back(ch);
    EXPECT_EQ(copy.substr(copy.find('\n') + 1, stored.size()), stored);
  }
}

TEST_F(Outbox, ServerThatSavesSentGetsNoCopy) {
  start({}, /*saves_sent=*/true);
  int64_t id = queue(0);
  outbox_pass(services);
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_TRUE(dovecot().uids(user, "Sent").empty());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["appendFailed"], false);
}

TEST_F(Outbox, NoSentFolderStillSent) {
  start({}, false, /*sent_folder=*/false);
  int64_t id = queue(0);
  outbox_pass(services);
  EXPECT_EQ(row(id).status, "sent");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["appendFailed"], true);
  EXPECT_EQ(events()[0]["error"], nullptr);
}

TEST_F(Outbox, CancelInsideTheWindowSendsNothing) {
  int64_t id = queue(60);
  EXPECT_EQ(compose_cancel(*db, id).value(), true);
  EXPECT_EQ(compose_cancel(*db, id).value(), false);
  services.now = [] { return static_cast<int64_t>(std::time(nullptr)) + 120; };
  outbox_pass(services);
  EXPECT_EQ(row(id).status, "cancelled");
  EXPECT_TRUE(smtp->received().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(Outbox, RowLeftSendingIsSentAfterRestart) {
  int64_t id = queue(0);
  db->lock().prepare("UPDATE outbox SET status = 'sending' WHERE id = ?1").bind(1, id).run();
  std::atomic<bool> stop{false};
  std::thread worker([&] { outbox_run(services, stop); });
  test::eventually([&] { return row(id).status == "sent"; }, std::chrono::seconds(20));
  stop = true;
  worker.join();
  EXPECT_EQ(row(id).status, "sent");
  EXPECT_EQ(smtp->received().size(), 1u);
}

TEST_F(Outbox, BacklogDrainsTwentyAPass) {
  start({}, /*saves_sent=*/true);
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(queue(0));
  outbox_pass(services);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(row(ids[i]).status, i < 20 ? "sent" : "queued") << i;
  EXPECT_EQ(smtp->received().size(), 20u);
  outbox_pass(services);
  for (int64_t id : ids) EXPECT_EQ(row(id).status, "sent");
  EXPECT_EQ(smtp->received().size(), 25u);
}

TEST_F(Outbox, FailuresAreFinal) {
  start({.reply_rcpt = "550 5.1.1 No such user"}, true);
  int64_t refused = queue(0);
  int64_t broken = queue(0);
  db->lock().prepare("UPDATE outbox SET raw_mime = CAST('{\"accountId\":1}' AS BLOB) WHERE id = ?1").bind(1, broken).run();
  outbox_pass(services);
  EXPECT_EQ(row(refused).status, "failed");
  EXPECT_EQ(row(refused).error.value_or(""), "permanent error (550): 5.1.1 No such user");
  EXPECT_EQ(row(broken).status, "failed");
  EXPECT_EQ(row(broken).error.value_or(""), "Битый черновик: missing field `fromEmail` at line 1 column 15");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["status"], "failed");
  EXPECT_EQ(ev[0]["appendFailed"], false);
  outbox_pass(services);
  EXPECT_EQ(events().size(), 2u);  // never picked up again
}

// Each row's message is read when its turn comes: a row whose stored form cannot be read fails alone
// with its event, and the rows after it still go.
TEST_F(Outbox, UnreadableRowFailsAloneAndTheOthersGo) {
  start({}, /*saves_sent=*/true);
  int64_t bad = queue(0);
  int64_t good = queue(0);
  db->lock().prepare("UPDATE outbox SET raw_mime = 5 WHERE id = ?1").bind(1, bad).run();
  outbox_pass(services);
  EXPECT_EQ(row(bad).status, "failed");
  EXPECT_EQ(row(bad).error.value_or(""), "Ошибка базы данных: column 0 (raw_mime): expected Blob, found Integer");
  EXPECT_EQ(row(good).status, "sent");
  EXPECT_EQ(smtp->received().size(), 1u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["id"], bad);
  EXPECT_EQ(ev[0]["status"], "failed");
  EXPECT_EQ(ev[1]["id"], good);
  EXPECT_EQ(ev[1]["status"], "sent");
}

// A store that throws in the middle of a row (as an allocation for a large message would).
class ThrowingSecretStore final : public SecretStore {
 public:
  tl::expected<std::string, std::string> get(std::string_view) override { throw std::bad_alloc(); }
  tl::expected<void, std::string> put(std::string_view, std::string_view) override { return {}; }
  tl::expected<void, std::string> erase(std::string_view) override { return {}; }
};

TEST_F(Outbox, ExceptionInsideARowFailsItInsteadOfLeavingItSending) {
  ThrowingSecretStore throwing;
  services.secrets = &throwing;
  int64_t id = queue(0);
  outbox_pass(services);
  EXPECT_EQ(row(id).status, "failed");
  EXPECT_EQ(row(id).error.value_or(""), "Внутренняя ошибка: std::bad_alloc");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["status"], "failed");
  EXPECT_TRUE(smtp->received().empty());
}

// The server refuses connections for 20 s while 20 messages are queued: every one arrives once the
// server is back, none twice, and none was marked failed on the way.
TEST_F(Outbox, TwentyMessagesQueuedDuringAnOutageAllArriveOnceAfterIt) {
  start({}, /*saves_sent=*/true);
  services.retry = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::hours(24)};
  smtp->stop();
  const auto outage = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread worker([&] { outbox_run(services, stop); });
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = compose_send(*db, draft("Outage " + std::to_string(i)), 0, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(*id);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::this_thread::sleep_until(outage + std::chrono::seconds(20));
  for (int64_t id : ids) {
    Row r = row(id);
    EXPECT_TRUE(r.status == "queued" || r.status == "sending") << id << " " << r.status;
    EXPECT_EQ(r.error.value_or("").rfind("Connection error: ", 0), 0u) << r.error.value_or("none");
  }
  // Every try so far was put off and said so; none failed.
  EXPECT_FALSE(events().empty());
  EXPECT_EQ(events("queued").size(), events().size());

  smtp->restart();
  const auto back = std::chrono::steady_clock::now();
  auto all_sent = [&] {
    for (int64_t id : ids) {
      if (row(id).status != "sent") return false;
    }
    return true;
  };
  test::eventually(all_sent, std::chrono::seconds(30));
  const auto drained = std::chrono::steady_clock::now() - back;
  stop = true;
  worker.join();

  auto got = smtp->received();
  EXPECT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const std::string subject = "Subject: Outage " + std::to_string(i) + "\r\n";
    auto n = std::count_if(got.begin(), got.end(), [&](const test::SmtpReceived& m) { return m.data.find(subject) != std::string::npos; });
    EXPECT_EQ(n, 1) << subject;
  }
  auto ev = events("sent");
  EXPECT_EQ(ev.size(), 20u);
  EXPECT_EQ(events("failed").size(), 0u);
  RecordProperty("sent_after_outage", static_cast<int>(got.size()));
  RecordProperty("drained_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()));
}

TEST(OutboxRetry, WaitsDoubleUpToHalfAnHour) {
  OutboxRetry retry;
  const std::pair<int64_t, int64_t> cases[] = {{1, 30}, {2, 60}, {3, 120}, {6, 960}, {7, 1800}, {8, 1800}, {60, 1800}};
  for (auto [tries, wait] : cases) EXPECT_EQ(outbox_retry_delay(retry, tries), wait) << tries;
}

// Rows against a scripted server, on a clock of the test's.
class OutboxFaults : public Outbox {
 protected:
  void use(test::ScriptedSmtp& server) { point_at(server.server.port(), server.tls()); }
  // The account's SMTP server on localhost, with no Sent copy to make.
  void point_at(uint16_t port, net::TlsSettings tls) {
    db->lock()
        .prepare("UPDATE accounts SET smtp_host = 'localhost', smtp_port = ?2, smtp_saves_sent = 1 WHERE id = ?1")
        .bind(1, account_id)
        .bind(2, port)
        .run();
    services.smtp_tls = std::move(tls);
    services.now = [this] { return clock.load(); };
    clock = static_cast<int64_t>(std::time(nullptr)) + 60;  // every queued row is due
  }
  struct Retry {
    int64_t attempts;
    std::optional<int64_t> send_after, first_failed_at;
  };
  Retry retry_of(int64_t id) {
    auto l = db->lock();
    auto st = l.prepare("SELECT attempts, send_after, first_failed_at FROM outbox WHERE id = ?1");
    st.bind(1, id).step_row();
    return {st.i64(0), st.opt_i64(1), st.opt_i64(2)};
  }
  std::atomic<int64_t> clock{0};
};

// An unreachable server is the account's fault: the rows after the first wait with it, untried, so
// a stalled server costs one time-out a pass; the waits double, and a day after the first failure
// the rows fail with their last error.
TEST_F(OutboxFaults, UnreachableServerHoldsTheAccountsRowsAndGivesUpAfterADay) {
  test::ScriptedSmtp server({{"greeting", [](test::ScriptedConn& c) { c.close(); }}});
  use(server);
  std::vector<int64_t> ids = {queue(0), queue(0), queue(0)};
  const int64_t first = clock;
  outbox_pass(services);
  EXPECT_EQ(server.server.connections(), 1);
  for (int64_t id : ids) {
    EXPECT_EQ(row(id).status, "queued");
    EXPECT_EQ(row(id).error.value_or(""), "response error: incomplete response");
    Retry r = retry_of(id);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.send_after, first + 30);
    EXPECT_EQ(r.first_failed_at, first);
  }
  clock += 29;
  outbox_pass(services);  // not due yet
  EXPECT_EQ(server.server.connections(), 1);
  clock += 1;
  outbox_pass(services);
  EXPECT_EQ(server.server.connections(), 2);
  for (int64_t id : ids) {
    EXPECT_EQ(retry_of(id).attempts, 2);
    EXPECT_EQ(retry_of(id).send_after, clock + 60);
    EXPECT_EQ(retry_of(id).first_failed_at, first);
  }
  // Each put-off row, the ones held untried included, named its next try.
  auto queued = events("queued");
  ASSERT_EQ(queued.size(), 6u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(queued[i]["id"], ids[i]);
    EXPECT_EQ(queued[i]["retryAt"], first + 30);
    EXPECT_EQ(queued[3 + i]["id"], ids[i]);
    EXPECT_EQ(queued[3 + i]["retryAt"], clock + 60);
  }
  EXPECT_TRUE(events("failed").empty());

  clock = first + 24 * 60 * 60;
  outbox_pass(services);
  EXPECT_EQ(events("queued").size(), 6u);  // given up: no further try to name
  auto ev = events("failed");
  ASSERT_EQ(ev.size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(row(ids[i]).status, "failed");
    EXPECT_EQ(row(ids[i]).error.value_or(""), "response error: incomplete response");
    EXPECT_EQ(ev[i]["id"], ids[i]);
    EXPECT_EQ(ev[i]["status"], "failed");
    EXPECT_EQ(ev[i]["error"], "response error: incomplete response");
  }
}

// A 4xx answer to one message is that message's: the others are still tried. A connection lost after
// the whole message went out is final, with a text that says so: the server may have taken it.
TEST_F(OutboxFaults, DeferredRecipientWaitsAloneAndUnknownDeliveryIsNeverRetried) {
  {
    test::ScriptedSmtp server({{"RCPT", [](test::ScriptedConn& c) { c.send("451 4.3.0 later\r\n"); }}});
    use(server);
    int64_t a = queue(0), b = queue(0);
    outbox_pass(services);
    EXPECT_EQ(server.server.connections(), 2);
    for (int64_t id : {a, b}) {
      EXPECT_EQ(row(id).status, "queued");
      EXPECT_EQ(row(id).error.value_or(""), "transient error (451): 4.3.0 later");
    }
    db->lock().exec("UPDATE outbox SET status = 'cancelled'");
  }
  test::ScriptedSmtp server({{"END", [](test::ScriptedConn& c) { c.close(); }}});
  use(server);
  int64_t id = queue(0);
  outbox_pass(services);
  const std::string unknown =
      "Доставка неизвестна: связь с сервером прервалась после передачи письма: response error: incomplete response";
  EXPECT_EQ(row(id).status, "failed");
  EXPECT_EQ(row(id).error.value_or(""), unknown);
  clock += 3600;
  outbox_pass(services);
  EXPECT_EQ(server.server.connections(), 1);
  auto ev = events("failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["error"], unknown);
}

// A try put off for later tells the page the time of the next one, on every such try: the real
// server's port closed, or a server that speaks no TLS on the implicit-TLS port. Once the server is
// reached, "sent" follows for the same message.
TEST_F(OutboxFaults, PutOffTryNamesTheNextOneUntilTheMessageGoes) {
  test::SmtpPeer plain({.mode = "plain", .user = user, .secret = "imap-pass"});
  struct Case {
    const char* name;
    std::function<void()> fault, mend;
    const char* error_starts;
  };
  const Case cases[] = {
      {"port closed", [&] { smtp->stop(); point_at(smtp->port(), smtp->tls_settings()); }, [&] { smtp->restart(); },
       "Connection error: "},
      {"no TLS on the port", [&] { point_at(plain.port(), smtp->tls_settings()); },
       [&] { point_at(smtp->port(), smtp->tls_settings()); }, "tls error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clear();
    c.fault();
    const size_t received = smtp->received().size();
    int64_t id = queue(0);
    int64_t try_at = clock;
    for (int64_t wait : {30, 60}) {
      clock = try_at;
      outbox_pass(services);
      Row r = row(id);
      ASSERT_EQ(r.status, "queued");
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->rfind(c.error_starts, 0), 0u) << *r.error;
      ASSERT_EQ(retry_of(id).send_after, try_at + wait);
      nlohmann::ordered_json want = {{"id", id}, {"status", "queued"}, {"error", *r.error}, {"appendFailed", false}, {"retryAt", try_at + wait}};
      ASSERT_EQ(payloads().size(), wait == 30 ? 1u : 2u);
      EXPECT_EQ(payloads().back(), want.dump());
      try_at += wait;
    }
    c.mend();
    clock = try_at;
    outbox_pass(services);
    EXPECT_EQ(row(id).status, "sent");
    EXPECT_EQ(smtp->received().size(), received + 1);
    ASSERT_EQ(payloads().size(), 3u);
    EXPECT_EQ(payloads().back(), R"({"id":)" + std::to_string(id) + R"(,"status":"sent","error":null,"appendFailed":false})");
  }
}

TEST_F(Outbox, MissingPasswordFailsBeforeConnecting) {
  (void)secrets.erase(password_credential_name(user));
  int64_t id = queue(0);
  outbox_pass(services);
  EXPECT_EQ(row(id).status, "failed");
  EXPECT_EQ(row(id).error.value_or("").rfind("Ошибка аутентификации: ", 0), 0u) << row(id).error.value_or("");
  EXPECT_TRUE(smtp->received().empty());
}

TEST_F(Outbox, OAuthFailureIsTheTokenServiceMessage) {
  db->lock().prepare("UPDATE accounts SET auth_type = 'oauth2' WHERE id = ?1").bind(1, account_id).run();
  (void)secrets.put(oauth_credential_name(user), "not json");
  OAuthSetup oauth;
  oauth.data_dir = dir->path;
  services.oauth = &oauth;
  int64_t id = queue(0);
  outbox_pass(services);
  EXPECT_EQ(row(id).status, "failed");
  // The payload's message as it is, not wrapped in a second Display prefix.
  EXPECT_EQ(row(id).error.value_or("").rfind("Повреждённые токены: ", 0), 0u) << row(id).error.value_or("");
  EXPECT_TRUE(smtp->received().empty());
}

}  // namespace
}  // namespace astel
