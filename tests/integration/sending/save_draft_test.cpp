// compose_save_draft against a private Dovecot: drafts land in the drafts folder with \Draft, and the
// failures answer their codes without writing anything locally.
#include <gtest/gtest.h>

#include <memory>

#include "commands/compose_draft.h"
#include "core/imap/imap_pool.h"
#include "core/signin/credentials.h"
#include "core/signin/session_opener.h"
#include "peers/dovecot_peer.h"
#include "peers/peer_util.h"
#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "support/memory_secret_store.h"
#include "support/read_back.h"

namespace astel {
namespace {

// No mailbox is made at login: a deleted Drafts stays deleted.
test::DovecotPeer& drafts_dovecot() {
  // Built on first call and never destroyed, so every test in this binary talks to one shared
  // Dovecot, and each test keeps apart from the others by using a user of its own.
  static test::DovecotPeer* peer = new test::DovecotPeer(test::DovecotOptions{{}, {"localhost", "127.0.0.1"}});
  return *peer;
}

// Each test gets a fresh database in a temporary directory and a server user named after the test.
// The server user has a Drafts mailbox. The account row has INBOX and drafts folder roles, the
// password sits in an in-memory secret store, and the pool registry opens its sessions from all of
// these.
class SaveDraft : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = init_database(dir.path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    user = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& ch : user) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    user += "@example.test";
    drafts_dovecot().add_user(user, "pw");
    // Created here because the peer makes no mailbox at login; the failed-append test deletes it
    // and then creates it again.
    drafts_dovecot().create_mailbox(user, "Drafts");
    Account a;
    a.email = user;
    a.provider = "custom";
    a.auth_type = "password";
    a.imap_host = drafts_dovecot().host();
    a.imap_port = drafts_dovecot().port();
    account = insert_account(*db, a).value();
    // The drafts role on a folder row is what a save looks up: FailuresAnswerTheirCodes clears
    // that role to get NO_DRAFTS while the server mailbox still exists.
    for (auto [name, role] : {std::pair{"INBOX", "inbox"}, {"Drafts", "drafts"}}) {
      ASSERT_TRUE(upsert_folder(*db, account, name, std::string(role)));
    }
    // Stored under the name password_credential_name derives from the address, in the same store
    // the session opener below is given.
    ASSERT_TRUE(write_secret(secrets, password_credential_name(user), "pw"));
    pools = std::make_unique<PoolRegistry>(account_session_opener({db.get(), &secrets, nullptr, drafts_dovecot().tls_settings()}));
  }

  // The subject and body are Cyrillic, so every save in these tests carries non-ASCII text. An
  // empty `to` with a non-empty `cc` builds a draft with only Cc recipients.
  DraftIn draft(std::vector<std::string> to, std::vector<std::string> cc = {}) {
    DraftIn d;
    d.account_id = account;
    d.from_email = user;
    d.to = std::move(to);
    d.cc = std::move(cc);
    d.subject = "Черновик";
    d.body_text = "Текст";
    return d;
  }
  // A single query sums the rows of messages and outbox under one lock. Tests expect 0, showing
  // that neither a save nor a failure wrote anything locally.
  int64_t local_rows() {
    auto l = db->lock();
    auto st = l.prepare("SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM outbox)");
    st.step_row();
    return st.i64(0);
  }

  // Members are destroyed in reverse order, so `pools` goes before `secrets` and `db`, which its
  // opener was given pointers to.
  test::TempDir dir{"astel-drafts"};
  std::unique_ptr<Database> db;
  test::MemorySecretStore secrets;
  std::unique_ptr<PoolRegistry> pools;
  std::string user;
  int64_t account = 0;
};

TEST_F(SaveDraft, EachSaveIsANewDraftOnTheServer) {
  auto first = compose_save_draft(*db, *pools, draft({"bob@example.test"}));
  ASSERT_TRUE(first) << first.error().message;
  // The success value of a save is 0 here, for the first save on an empty Drafts as well.
  EXPECT_EQ(*first, 0);
  auto second = compose_save_draft(*db, *pools, draft({}, {"only-cc@example.test"}));
  ASSERT_TRUE(second) << second.error().message;
  auto& dv = drafts_dovecot();
  auto uids = dv.uids(user, "Drafts");
  ASSERT_EQ(uids.size(), 2u);
  // Flags come back as one string, so the check is a substring search for \Draft.
  for (uint32_t uid : uids) EXPECT_NE(dv.flags(user, "Drafts", uid).find("\\Draft"), std::string::npos);
  EXPECT_TRUE(dv.uids(user, "INBOX").empty());
  EXPECT_EQ(local_rows(), 0);
}

// A draft is saved while the user is still typing: what does not parse yet is left out of the server's
// copy (the composer keeps it), and a draft without any recipient is saved too.
TEST_F(SaveDraft, RecipientsNeverStopASave) {
  struct Case {
    const char* what;
    DraftIn in;
    std::string to;  // the To header's value as saved; empty: no To header
    std::string cc;
  } cases[] = {
      {"half-typed entries among good ones", draft({"bob@example.test", "ali"}, {"carol@", "dan@example.test"}),
       "bob@example.test", "dan@example.test"},
      {"only half-typed entries", draft({"not an address"}, {"x@"}), "", ""},
      {"no recipient at all", draft({}), "", ""},
  };
  auto& dv = drafts_dovecot();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = compose_save_draft(*db, *pools, std::move(c.in));
    ASSERT_TRUE(r) << r.error().message;
    // The last UID in the list is taken as the draft just appended by this case.
    uint32_t uid = dv.uids(user, "Drafts").back();
    std::string header = dv.doveadm({"fetch", "-u", user, "hdr", "mailbox", "Drafts", "uid", std::to_string(uid)});
    // The search includes the leading newline, so it matches only a header name at the start of a
    // line. The offset then skips the name plus three characters: the newline, the colon and the
    // space. For "To", with the match at position p, the value starts at p+5 and runs to the next
    // CR or LF. A missing header gives an empty string, which is how the cases spell "no header".
    auto value_of = [&](const std::string& name) {
      size_t at = header.find("\n" + name + ": ");
      if (at == std::string::npos) return std::string();
      at += name.size() + 3;
      return header.substr(at, header.find_first_of("\r\n", at) - at);
    };
    EXPECT_EQ(value_of("To"), c.to) << header;
    EXPECT_EQ(value_of("Cc"), c.cc) << header;
    EXPECT_NE(header.find("\nFrom: " + user), std::string::npos) << header;
  }
  // One draft per case, including the two with no usable recipient.
  EXPECT_EQ(dv.uids(user, "Drafts").size(), 3u);
  EXPECT_EQ(local_rows(), 0);
}

// Text that looks like an encoded word is saved as typed: the draft opens again as it was written.
TEST_F(SaveDraft, TextLikeAnEncodedWordReadsBackAsTyped) {
  const std::string literal = "Литерал =?utf-8?B?0J/RgNC40LLQtdGC?= не слово";
  // The display name is quoted and merely looks encoded. It must come back with its quotes removed
  // but not decoded, as the expected MailboxBack shows.
  auto d = draft({"\"=?utf-8?q?Bob?=\" <bob@example.test>"});
  d.subject = literal;
  d.from_name = "see =?iso-8859-1?q?caf=E9?= ok";
  d.attachments.push_back({"=?utf-8?B?0J/RgNC40LLQtdGC?=.txt", "text/plain", "SGk="});
  auto r = compose_save_draft(*db, *pools, std::move(d));
  ASSERT_TRUE(r) << r.error().message;
  auto& dv = drafts_dovecot();
  std::string text = dv.doveadm({"fetch", "-u", user, "text", "mailbox", "Drafts", "uid", std::to_string(dv.uids(user, "Drafts").back())});
  // The rest of doveadm's output after its first line is parsed as the raw message.
  auto back = test::read_back(text.substr(text.find('\n') + 1));  // past doveadm's "text:" line
  EXPECT_EQ(back.header.subject, literal);
  EXPECT_EQ(back.header.from_name, "see =?iso-8859-1?q?caf=E9?= ok");
  EXPECT_EQ(back.to, (std::vector<test::MailboxBack>{{"=?utf-8?q?Bob?=", "bob@example.test"}}));
  ASSERT_EQ(back.attachments.size(), 1u);
  EXPECT_EQ(back.attachments[0].filename, "=?utf-8?B?0J/RgNC40LLQtdGC?=.txt");
}

// A NUL is refused before anything else, in a draft as in a send: nothing reaches the server.
TEST_F(SaveDraft, NulIsRefusedAndNothingIsSaved) {
  using namespace std::string_literals;
  // The attachment data is not base64 either. Getting the NUL message and not a decode error shows
  // the NUL check runs first.
  auto in_subject = draft({});
  in_subject.subject = "Тема\0хвост"s;
  auto in_text = draft({});
  in_text.body_text = "Первая часть\0Вторая часть"s;
  auto in_name = draft({});
  in_name.attachments.push_back({"a\0.txt"s, std::nullopt, "not base64 either"});
  struct Case {
    DraftIn in;
    const char* message;
  } cases[] = {
      {in_subject, "Недопустимый символ NUL в поле «Тема»"},
      {in_text, "Недопустимый символ NUL в поле «Текст письма»"},
      {in_name, "Недопустимый символ NUL в поле «Имя вложения»"},
  };
  for (auto& c : cases) {
    auto r = compose_save_draft(*db, *pools, std::move(c.in));
    ASSERT_FALSE(r) << c.message;
    // The whole payload is compared: code INVALID and a message naming the field that held the
    // NUL.
    EXPECT_EQ(r.error(), (ErrorPayload{"INVALID", c.message}));
  }
  EXPECT_TRUE(drafts_dovecot().uids(user, "Drafts").empty());
  EXPECT_EQ(local_rows(), 0);
}

TEST_F(SaveDraft, FailuresAnswerTheirCodes) {
  auto bad_attachment = draft({"bob@example.test"});
  bad_attachment.attachments.push_back({"a.bin", std::nullopt, "not base64!"});
  auto bad_sender = draft({"bob@example.test"});
  bad_sender.from_email = "me at home";
  struct Case {
    const char* what;
    DraftIn in;
    const char* code;
    std::string message_start;
  } cases[] = {
      {"a sender that is no address", bad_sender, "BUILD_ERROR", "Неверный адрес отправителя: "},
      {"an attachment that is not base64", bad_attachment, "INVALID", "Не удалось декодировать вложение «a.bin»: "},
  };
  for (auto& c : cases) {
    auto r = compose_save_draft(*db, *pools, std::move(c.in));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    // rfind with position 0 is a starts-with test, because the rest of each message comes from the
    // failing parser or decoder.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << c.what << ": " << r.error().message;
  }
  auto unknown = draft({"bob@example.test"});
  // The database is fresh and holds a single account, so no row has this id.
  unknown.account_id = account + 1;
  EXPECT_EQ(compose_save_draft(*db, *pools, unknown).error(), (ErrorPayload{"NOT_FOUND", "Аккаунт не найден"}));

  // Only the local role is cleared; the server's Drafts mailbox still exists, so NO_DRAFTS comes
  // from the local lookup.
  db->lock().prepare("UPDATE folders SET role = NULL WHERE role = 'drafts'").run();
  EXPECT_EQ(compose_save_draft(*db, *pools, draft({"bob@example.test"})).error(),
            (ErrorPayload{"NO_DRAFTS", "Папка черновиков не найдена"}));
  // None of the failures above appended anything to the server.
  EXPECT_TRUE(drafts_dovecot().uids(user, "Drafts").empty());
  EXPECT_EQ(local_rows(), 0);
}

// The weak_ptr watches the pooled session without keeping it alive, so its expiry shows whether
// the pool still holds it.
TEST_F(SaveDraft, AFailedAppendClosesTheSessionAndTheNextLeaseOpensANewOne) {
  // A session is pooled and idle before the failing save, which reuses it.
  std::weak_ptr<imap::ImapSession> used;
  {
    auto lease = pools->lease_session(account);
    ASSERT_TRUE(lease);
    used = lease->shared();
  }
  // The lease ended at the closing brace, yet the session is still alive, so the pool kept it
  // idle.
  ASSERT_FALSE(used.expired());
  // With the mailbox gone, the APPEND of the next save fails on the server.
  drafts_dovecot().delete_mailbox(user, "Drafts");
  auto failed = compose_save_draft(*db, *pools, draft({"bob@example.test"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "IMAP_ERROR");
  EXPECT_EQ(failed.error().message, "IMAP: Could not append mail to mailbox");
  EXPECT_TRUE(used.expired());  // closed, not pooled again

  drafts_dovecot().create_mailbox(user, "Drafts");
  auto saved = compose_save_draft(*db, *pools, draft({"bob@example.test"}));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(drafts_dovecot().uids(user, "Drafts").size(), 1u);
  // Every permit is back, so neither the failed save nor the successful one left a lease
  // outstanding.
  EXPECT_EQ(pools->permits_available(account), kPoolPermits);
}

}  // namespace
}  // namespace astel
