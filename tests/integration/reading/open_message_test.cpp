// Opening messages after a synchronisation: the body is fetched once, parsed, sanitised and stored
// with its attachments; later openings come from the cache alone.
#include <algorithm>
#include <thread>
#include <vector>

#include "commands/messages.h"
#include "core/reading/attachments.h"
#include "integration/sync/sync_fixture.h"

namespace astel::test {
namespace {

// Builds a complete header block ending in the blank line; the subject also serves as the
// Message-ID local part.
std::string head(const std::string& subject, const std::string& content_type) {
  return "From: A <a@example.test>\r\nTo: me@example.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.test>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n\r\n";
}

// Base64 image data for the inline image part, which should come out as a data: URL.
const std::string kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class OpenMessage : public SyncTest {
 protected:
  // Injects, synchronises and returns the cached message id.
  int64_t cached_message(const std::string& raw) {
    // inject returns the UID the server assigned, and the synchronisation stores its header before
    // the id is looked up.
    uint32_t uid = dovecot().inject(user, "INBOX", raw);
    sync_ok();
    return id_of(uid);
  }
  // Looks the message up by UID within INBOX; .value() fails the test if the query fails.
  int64_t id_of(uint32_t uid) {
    return db->with([&](Connection& c) {
                 auto st = c.prepare("SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id"
                                     " WHERE f.name = 'INBOX' AND m.uid = ?1");
                 st.bind(1, int64_t{uid});
                 st.step_row();
                 return st.i64(0);
               })
        .value();
  }
  PayloadResult<MessageBody> open(int64_t id) { return messages_get_body(*db, *pools, id); }
  // Returns the literal "NULL" for an SQL NULL, so it can be compared as a string.
  std::string text(const std::string& sql) {
    return db->with([&](Connection& c) {
                 auto st = c.prepare(sql);
                 st.step_row();
                 return st.is_null(0) ? std::string("NULL") : st.text(0);
               })
        .value();
  }
};

TEST_F(OpenMessage, KindsOfMessage) {
  // Two line breaks, 140 a's, a space and 160 b's: a 160-byte snippet includes the leading line
  // breaks and cuts into the b's.
  const std::string long_text = "\r\n\r\n" + std::string(140, 'a') + " " + std::string(160, 'b');
  // 208 characters in 408 bytes: a cut at 160 bytes would land inside a letter.
  std::string zhe, zhe_152;
  // The expected snippet is "Привет, " (8 characters) plus 152 ж, which makes 160 characters and
  // 318 bytes.
  for (int i = 0; i < 200; ++i) zhe += "ж";
  for (int i = 0; i < 152; ++i) zhe_152 += "ж";
  struct Case {
    const char* label;
    std::string raw;
    bool text, html;
    std::vector<std::string> attachments;  // file names or content ids
    std::string html_has;
    std::string snippet = {};  // empty: the text's first 160 bytes, for ASCII texts
  } cases[] = {
      {"plain", head("plain", "text/plain; charset=utf-8") + long_text, true, false, {}, ""},
      {"cyrillic", head("cyrillic", "text/plain; charset=utf-8") + "Привет, " + zhe, true, false, {}, "",
       "Привет, " + zhe_152},
      {"html only",
       head("htmlonly", "text/html; charset=utf-8") +
           "<p onclick=\"x()\">Hello <b>there</b></p><script>alert(1)</script>",
       true, true, {}, "<b>there</b>"},
      {"multipart",
       head("multi", "multipart/mixed; boundary=B") +
           "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the file.\r\n"
           "--B\r\nContent-Type: application/pdf; name=report.pdf\r\nContent-Disposition: attachment; "
           "filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--B--\r\n",
       true, false, {"report.pdf"}, ""},
      {"inline image",
       head("inline", "multipart/related; boundary=R") +
           "--R\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Logo <img src=\"cid:logo@x\"></p>\r\n"
           "--R\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           kPng + "\r\n--R--\r\n",
       false, true, {"logo@x"}, "data:image/png;base64,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int64_t id = cached_message(c.raw);
    auto body = open(id);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->message_id, id);
    // An HTML-only message, including the inline-image case, still gets a plain-text body.
    EXPECT_EQ(body->text_plain.has_value(), c.text || c.html);
    if (c.html) EXPECT_TRUE(body->html_sanitized);
    if (c.html) {
      EXPECT_NE(body->html_sanitized->find(c.html_has), std::string::npos) << *body->html_sanitized;
      EXPECT_EQ(body->html_sanitized->find("script"), std::string::npos);
      EXPECT_EQ(body->html_sanitized->find("onclick"), std::string::npos);
      // The cid: reference must be gone, replaced by the data: URL that html_has checks for.
      EXPECT_EQ(body->html_sanitized->find("cid:"), std::string::npos);
    }
    auto list = messages_attachments_list(*db, id);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    // Prefers the file name, then the content id, then "?"; the inline image is listed by its
    // content id.
    for (const auto& a : *list) names.push_back(a.filename ? *a.filename : a.content_id.value_or("?"));
    EXPECT_EQ(names, c.attachments);
    const std::string idq = " WHERE id = " + std::to_string(id);
    EXPECT_EQ(scalar("SELECT body_downloaded FROM messages" + idq), 1);
    // The inline image counts as an attachment here.
    EXPECT_EQ(scalar("SELECT has_attachments FROM messages" + idq), c.attachments.empty() ? 0 : 1);
    // The snippet is the first 160 characters of the text, line breaks included.
    auto snippet = text("SELECT snippet FROM messages" + idq);
    if (!c.snippet.empty()) {
      EXPECT_EQ(snippet, c.snippet);
    } else if (body->text_plain) {
      EXPECT_EQ(snippet, body->text_plain->substr(0, 160));
    }
    // The search row carries the body text.
    EXPECT_EQ(text("SELECT body_text FROM messages_fts WHERE rowid = " + std::to_string(id)),
              body->text_plain.value_or(""));
  }
}

TEST_F(OpenMessage, SecondOpenComesFromTheCacheAlone) {
  int64_t id = cached_message(head("twice", "text/plain; charset=utf-8") + "once only\r\n");
  auto first = open(id);
  ASSERT_TRUE(first) << first.error().message;
  // No server any more: a fresh pool would have to connect to a closed port.
  db->lock().exec("UPDATE accounts SET imap_port = 1");
  pools = std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, dovecot().tls_settings()}));
  auto second = open(id);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, *first);
  // Not in the cache at all.
  auto missing = open(987654);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ErrorPayload{"NOT_FOUND", "Письмо не найдено"}));
  EXPECT_TRUE(messages_attachments_list(*db, 987654)->empty());
}

// Clicks in quick succession: openings of a message that is being opened wait for the first and
// take what it stored, so the message is fetched, sanitised and stored once.
TEST_F(OpenMessage, OpeningsAtOnceStoreTheBodyOnce) {
  std::string html = "<html><body>";
  while (html.size() < 2 * 1024 * 1024) html += "<p>Paragraph <a href=\"https://e.org/\">link</a></p>\r\n";
  int64_t id = cached_message(head("busy", "text/html; charset=utf-8") + html + "</body></html>\r\n");
  // The triggers count both inserts and updates on message_bodies, so a second store, even as an
  // update, would leave n at 2.
  for (const char* sql : {"CREATE TABLE stores (n INTEGER)", "INSERT INTO stores VALUES (0)",
                          "CREATE TRIGGER stored AFTER INSERT ON message_bodies BEGIN UPDATE stores SET n = n + 1; END",
                          "CREATE TRIGGER restored AFTER UPDATE ON message_bodies BEGIN UPDATE stores SET n = n + 1; END"})
    db->lock().exec(sql);
  // Each slot starts as an error, so a thread that never wrote its result would fail the check.
  std::vector<PayloadResult<MessageBody>> bodies(3, tl::unexpected(ErrorPayload{}));
  std::vector<std::thread> clicks;
  // Each thread writes only its own element of bodies.
  for (auto& body : bodies) clicks.emplace_back([&] { body = open(id); });
  for (auto& click : clicks) click.join();
  for (const auto& body : bodies) {
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, *bodies[0]);
  }
  // A count of 1 means exactly one of the three openings stored the body.
  EXPECT_EQ(text("SELECT CAST(n AS TEXT) FROM stores"), "1");
}

TEST_F(OpenMessage, OpeningAndFetchingAnAttachmentLeaveTheMessageUnreadOnTheServer) {
  const uint32_t uid = dovecot().inject(
      user, "INBOX",
      head("unread", "multipart/mixed; boundary=B") +
          "--B\r\nContent-Type: text/plain\r\n\r\nText.\r\n"
          "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--B--\r\n");
  sync_ok();
  const int64_t id = id_of(uid);
  ASSERT_TRUE(open(id));
  auto attachments = messages_attachments_list(*db, id);
  ASSERT_TRUE(attachments && attachments->size() == 1u);
  ASSERT_TRUE(fetch_attachment(*db, *pools, attachments->front().id));
  // The server still shows no \Seen flag after both the body and the attachment were fetched.
  EXPECT_EQ(dovecot().flags(user, "INBOX", uid).find("\\Seen"), std::string::npos)
      << dovecot().flags(user, "INBOX", uid);
  sync_ok();  // the next pass brings back what the server says
  // The local flags, taken from the server on this pass, stay unread too.
  EXPECT_EQ(flags_of("INBOX", uid).find("seen"), std::string::npos) << flags_of("INBOX", uid);
}

TEST_F(OpenMessage, GoneFromTheServerStoresNothing) {
  uint32_t a = dovecot().inject(user, "INBOX", head("gone", "text/plain") + "x\r\n");
  uint32_t b = dovecot().inject(user, "INBOX", head("renumbered", "text/plain") + "y\r\n");
  sync_ok();
  const int64_t expunged = id_of(a), renumbered = id_of(b);
  // Only a is expunged; b stays on the server.
  dovecot().expunge(user, "INBOX", a);
  // The body of the expunged message is asked for, and it is gone.
  auto r = open(expunged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ErrorPayload{"NOT_FOUND", "Письмо не найдено"}));
  // The folder is renumbered on the server after the last synchronisation: its UIDs mean other mail.
  dovecot().set_uidvalidity(user, "INBOX", dovecot().uidvalidity(user, "INBOX") + 17);
  for (int64_t id : {expunged, renumbered}) {
    auto r = open(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), (ErrorPayload{"NOT_FOUND", "Письмо не найдено"}));
    // Neither failed opening marked the body as downloaded.
    EXPECT_EQ(scalar("SELECT body_downloaded FROM messages WHERE id = " + std::to_string(id)), 0);
  }
  // Nothing was stored for either message: no bodies and no attachments.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_bodies"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 0);
}

}  // namespace
}  // namespace astel::test
