// Cached mail against Dovecot: a row whose header hid its sender gets one, and an attachment row
// always fetches the part it names, also in a cache that an earlier build left behind.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/messages.h"
#include "core/reading/attachments.h"
#include "integration/sync/sync_fixture.h"
#include "storage/messages.h"

namespace astel::test {
namespace {

class CachedMail : public SyncTest {
 protected:
  int64_t id_of(uint32_t uid) {
    return scalar("SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id WHERE f.name = 'INBOX' AND m.uid = " +
                  std::to_string(uid));
  }
  std::optional<std::string> text(const std::string& sql) {
    return db->with([&](Connection& c) {
                 auto st = c.prepare(sql);
                 st.step_row();
                 return st.opt_text(0);
               })
        .value();
  }
  void open_ok(int64_t id) {
    auto body = messages_get_body(*db, *pools, id);
    ASSERT_TRUE(body) << body.error().message;
  }
  // The message's attachment ids by file name.
  std::map<std::string, int64_t> attachment_ids(int64_t message_id) {
    std::map<std::string, int64_t> out;
    const std::vector<Attachment> rows = attachments_by_message(*db, message_id).value();
    for (const Attachment& a : rows) out[a.filename.value_or("")] = a.id;
    return out;
  }
  // The database closed and opened again, its migrations run, with a pool of its own.
  void reopen() {
    pools.reset();
    db.reset();
    auto opened = init_database(dir.path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    pools = std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, dovecot().tls_settings()}));
  }
};

TEST_F(CachedMail, ARowWithoutASenderGetsTheParsedOne) {
  const std::string rest = "To: me@example.test\r\nSubject: marked\r\n\r\nHello\r\n";
  const uint32_t marked =
      dovecot().inject(user, "INBOX", "\xEF\xBB\xBF" "From: =?utf-8?b?0JDQvdC90LA=?= <anna@example.test>\r\n" + rest);
  const uint32_t plain = dovecot().inject(user, "INBOX", "From: Dan <dan@example.test>\r\n" + rest);
  sync_ok();
  const int64_t marked_id = id_of(marked), plain_id = id_of(plain);
  // The list shows the sender from the start: the header fetch read the whole header for it.
  EXPECT_EQ(text("SELECT from_name FROM messages WHERE id = " + std::to_string(marked_id)), "Анна");
  EXPECT_EQ(text("SELECT from_addr FROM messages WHERE id = " + std::to_string(marked_id)), "anna@example.test");

  // As an earlier build cached them: no sender at all, and one the parse must not replace.
  const std::string marked_row = std::to_string(marked_id);
  db->lock().exec("UPDATE messages SET from_name = NULL, from_addr = NULL WHERE id = " + marked_row +
                  "; UPDATE messages_fts SET from_name = '', from_addr = '' WHERE rowid = " + marked_row +
                  "; UPDATE messages SET from_name = 'Kept' WHERE id = " + std::to_string(plain_id));
  open_ok(marked_id);
  open_ok(plain_id);
  const MessageSummary filled = get_message(*db, marked_id).value().value();
  EXPECT_EQ(filled.from_name, "Анна");
  EXPECT_EQ(filled.from_addr, "anna@example.test");
  EXPECT_EQ(scalar("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'from_addr:anna'"), marked_id);
  const MessageSummary kept = get_message(*db, plain_id).value().value();
  EXPECT_EQ(kept.from_name, "Kept");
  EXPECT_EQ(kept.from_addr, "dan@example.test");
}

TEST_F(CachedMail, AnAttachmentRowFetchesThePartItNames) {
  const uint32_t uid = dovecot().inject(
      user, "INBOX",
      "From: A <a@example.test>\r\nTo: me@example.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nSee.\r\n"
      "--B\r\nContent-Type: text; name=\"notes.txt\"\r\n\r\nnotes\r\n"
      "--B\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n\r\n%PDF-1.7\r\n--B--\r\n");
  sync_ok();
  const int64_t id = id_of(uid);
  open_ok(id);
  auto ids = attachment_ids(id);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(text("SELECT part_path FROM attachments WHERE id = " + std::to_string(ids["report.pdf"])), "3");
  for (const auto& [name, content] : {std::pair{"notes.txt", "notes"}, std::pair{"report.pdf", "%PDF-1.7"}}) {
    auto fetched = fetch_attachment(*db, *pools, ids[name]);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->name, name);
    EXPECT_EQ(fetched->content, content);
  }

  // A path that names another part, no part or no path at all saves nothing.
  const std::string report = std::to_string(ids["report.pdf"]);
  for (const char* path : {"'2'", "'9'", "NULL"}) {
    SCOPED_TRACE(path);
    db->lock().exec(std::string("UPDATE attachments SET part_path = ") + path + " WHERE id = " + report);
    auto refused = fetch_attachment(*db, *pools, ids["report.pdf"]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ErrorPayload{"PARSE_ERROR", "Не удалось разобрать письмо"}));
  }

  // The cache as the build before part paths left it: it did not list notes.txt, so report.pdf was
  // its first attachment, and the list the message gives now has notes.txt first.
  db->lock().exec("DELETE FROM attachments WHERE id = " + std::to_string(ids["notes.txt"]) +
                  "; ALTER TABLE attachments DROP COLUMN part_path;"
                  " DELETE FROM schema_version WHERE version > 18;");
  reopen();
  auto gone = fetch_attachment(*db, *pools, ids["report.pdf"]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (ErrorPayload{"NOT_FOUND", "Письмо не найдено"}));
  EXPECT_EQ(scalar("SELECT body_downloaded FROM messages WHERE id = " + std::to_string(id)), 0);

  // Opened again, the message lists both files, each fetching its own part.
  open_ok(id);
  ids = attachment_ids(id);
  ASSERT_EQ(ids.size(), 2u);
  auto fetched = fetch_attachment(*db, *pools, ids["report.pdf"]);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->name, "report.pdf");
  EXPECT_EQ(fetched->content, "%PDF-1.7");
}

}  // namespace
}  // namespace astel::test
