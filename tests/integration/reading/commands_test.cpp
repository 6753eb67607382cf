// messages_inline_remote_images, messages_sender_trusted and messages_trust_sender on a database of
// their own, with images from the tests' loopback server.
#include <gtest/gtest.h>

#include "commands/messages.h"
#include "integration/reading/image_server.h"
#include "storage/accounts.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace astel::test {
namespace {

// Each test gets a database of its own in a temporary directory, with one account and its INBOX,
// headers stored directly, and an address filter that blocks nothing so the loopback image server
// can be reached.
class RemoteImageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = init_database(dir.path);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    Account a;
    a.email = "me@example.test";
    a.provider = "custom";
    a.auth_type = "password";
    a.created_at = 1;
    int64_t account = *insert_account(*db, a);
    folder = *upsert_folder(*db, account, "INBOX", std::string("inbox"));
    filter.blocked = [](const net::IpAddress&) { return false; };
  }

  // Each call takes the next UID and a Message-ID built from it, so headers never collide; the
  // sender may be absent.
  int64_t message(std::optional<std::string> from) {
    HeaderRecord r;
    r.uid = ++uid;
    r.message_id = "m" + std::to_string(uid) + "@x";
    r.from_addr = std::move(from);
    r.date = 1700000000;
    return *store_header(*db, folder, r);
  }
  // A message whose body was opened, with this sanitised HTML.
  int64_t opened(const std::optional<std::string>& html) {
    int64_t id = message("a@example.test");
    EXPECT_TRUE(db->transaction([&](Connection& c) { upsert_message_body(c, id, "text", html); }));
    return id;
  }
  // Uses the fixture's hold, so a failure held by one call answers later calls in the same test.
  Result<std::string> inline_images(int64_t id) { return messages_inline_remote_images(*db, {}, id, hold, filter); }
  // The stored HTML with images inlined, or nullopt when nothing was stored for the message.
  std::optional<std::string> stored(int64_t id) { return stored_html_with_images(*db, id).value(); }

  TempDir dir{"astel-images"};
  std::unique_ptr<Database> db;
  int64_t folder = 0;
  uint32_t uid = 0;
  RemoteImageHold hold;
  AddressFilter filter;
  ImageServer server;
};

// The first call fetches the PNG, inlines it as a data URL and stores it; the second is answered
// from the store, so the server sees one request.
TEST_F(RemoteImageCommands, InlinedHtmlIsStoredAndAnsweredFromTheStore) {
  std::string html = "<img src=\"" + server.url("/png") + "\">";
  int64_t id = opened(html);
  std::string expected = "<img src=\"data:image/png;base64," + base64_encode(kPngBytes) + "\">";
  EXPECT_EQ(inline_images(id), expected);
  EXPECT_EQ(stored(id), expected);
  EXPECT_EQ(inline_images(id), expected);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A server that answers without an image still settles the HTML: it is stored unchanged, and even
// a fresh hold finds it stored and makes no request.
TEST_F(RemoteImageCommands, AnAnswerOfTheServerIsSettledEvenWithoutImages) {
  std::string html = "<img src=\"" + server.url("/missing") + "\">";
  int64_t id = opened(html);
  EXPECT_EQ(inline_images(id), html);
  EXPECT_EQ(stored(id), html);
  RemoteImageHold fresh;
  EXPECT_EQ(messages_inline_remote_images(*db, {}, id, fresh, filter), html);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A fetch from port 1 fails, so nothing is stored and the original HTML is held in memory instead.
TEST_F(RemoteImageCommands, AFailedFetchIsHeldInMemoryNotStored) {
  std::string html = "<img src=\"http://127.0.0.1:1/png\">";
  int64_t id = opened(html);
  EXPECT_EQ(inline_images(id), html);
  EXPECT_FALSE(stored(id));
  EXPECT_EQ(hold.held(id), html);  // the next opening within five minutes does not fetch again

  // Back online (a later start, or after the hold): the image comes in and is kept.
  std::string now_up = "<img src=\"" + server.url("/png") + "\">";
  ASSERT_TRUE(db->transaction([&](Connection& c) { upsert_message_body(c, id, "text", now_up); }));
  // The held HTML is returned although the stored body now points at the working server, and that
  // server is not asked.
  EXPECT_EQ(inline_images(id), html);  // still held
  EXPECT_EQ(server.requests().size(), 0u);
  // A fresh hold has nothing held, so the image is fetched, inlined and stored.
  RemoteImageHold fresh;
  auto r = messages_inline_remote_images(*db, {}, id, fresh, filter);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("<img src=\"data:image/png;base64,"));
  EXPECT_EQ(stored(id), *r);
}

// No HTML and empty HTML answer with an empty string, a data URL needs no fetch and stores
// nothing, and a message without a body or without a row is MessageNotFound.
TEST_F(RemoteImageCommands, WithoutRemoteImagesNothingIsStored) {
  int64_t plain = opened(std::nullopt);
  int64_t local = opened(std::string("<p><img src=\"data:image/png;base64,AA==\"></p>"));
  int64_t empty = opened(std::string());
  int64_t not_opened = message("a@example.test");
  EXPECT_EQ(inline_images(plain), "");
  EXPECT_EQ(inline_images(local), "<p><img src=\"data:image/png;base64,AA==\"></p>");
  EXPECT_EQ(inline_images(empty), "");
  EXPECT_FALSE(stored(local));
  ASSERT_FALSE(inline_images(not_opened));
  EXPECT_EQ(inline_images(not_opened).error().kind, ErrorKind::MessageNotFound);
  EXPECT_EQ(inline_images(999).error().kind, ErrorKind::MessageNotFound);
}

// Trust follows the sender address trimmed and case-folded, so the three spellings of the same
// address share one entry and untrusting any of them clears it.
TEST_F(RemoteImageCommands, TrustedSenders) {
  int64_t first = message("  Boss@Corp.Example ");
  int64_t second = message("boss@corp.example");
  int64_t third = message("BOSS@CORP.EXAMPLE\t");
  int64_t other = message("someone@else.example");
  int64_t nobody = message(std::nullopt);
  int64_t blank = message(std::string("  "));

  EXPECT_EQ(messages_sender_trusted(*db, second), false);
  EXPECT_TRUE(messages_trust_sender(*db, first, true));
  EXPECT_TRUE(messages_trust_sender(*db, first, true));  // twice is no error
  for (int64_t id : {first, second, third}) EXPECT_EQ(messages_sender_trusted(*db, id), true) << id;
  EXPECT_EQ(messages_sender_trusted(*db, other), false);
  EXPECT_TRUE(messages_trust_sender(*db, other, false));  // not trusted: still null

  EXPECT_TRUE(messages_trust_sender(*db, third, false));
  EXPECT_EQ(messages_sender_trusted(*db, first), false);

  // A null or whitespace-only sender can be checked but not trusted: trusting it is INVALID_OP.
  for (int64_t id : {nobody, blank}) {
    EXPECT_EQ(messages_sender_trusted(*db, id), false);
    auto r = messages_trust_sender(*db, id, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(app_error_to_payload(r.error()).code, "INVALID_OP");
    EXPECT_EQ(app_error_to_payload(r.error()).message, "У письма нет адреса отправителя");
  }
  // An unknown message id is MessageNotFound for both the check and the change.
  EXPECT_EQ(messages_sender_trusted(*db, 999).error().kind, ErrorKind::MessageNotFound);
  EXPECT_EQ(messages_trust_sender(*db, 999, true).error().kind, ErrorKind::MessageNotFound);
}

}  // namespace
}  // namespace astel::test
