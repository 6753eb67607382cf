// A server that drops the connection while the message is fetched for an attachment: IMAP_ERROR,
// the session is closed rather than pooled, and the next request connects anew and succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "core/reading/attachments.h"
#include "storage/messages.h"
#include "support/scripted_account.h"

namespace astel::test {
namespace {

// A text part plus two PDF parts whose bodies, "first" (5 bytes) and "second" (6 bytes), match the
// sizes given to insert_attachment.
const std::string kMessage =
    "From: a@example.test\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
    "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
    "--B\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nfirst\r\n"
    "--B\r\nContent-Type: application/pdf; name=\"b.pdf\"\r\n\r\nsecond\r\n--B--\r\n";

// INBOX holds UID 7; the first connection breaks off at the body fetch.
void serve(ScriptedConn& c, std::atomic<int>& served) {
  // Post-increment compares the old count, so only the first connection drops. The counter is
  // atomic because every connection bumps the same one.
  const bool drop = served++ == 0;
  c.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n");
  while (auto line = c.read_line()) {
    std::istringstream in(*line);
    std::string tag, cmd, arg;
    in >> tag >> cmd >> arg;
    if (cmd == "SELECT") {
      // UIDNEXT 8 agrees with UID 7 being the only message in INBOX.
      c.send("* 1 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 8] n\r\n" + tag + " OK [READ-WRITE] s\r\n");
    } else if (cmd == "UID" && arg == "FETCH") {
      if (drop) {
        // The literal announces the full message size but only 40 bytes follow before the close,
        // so the client loses the connection mid-literal.
        c.send("* 1 FETCH (UID 7 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" + kMessage.substr(0, 40));
        return c.close();
      }
      c.send("* 1 FETCH (UID 7 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" + kMessage + ")\r\n" + tag +
             " OK f\r\n");
    } else if (cmd == "LOGOUT") {
      c.send("* BYE\r\n" + tag + " OK\r\n");
      return;
    } else {
      // LOGIN and every other command not listed here simply succeed.
      c.send(tag + " OK done\r\n");
    }
  }
}

TEST(DroppedAttachmentFetch, TheBrokenSessionIsNotReused) {
  std::atomic<int> served{0};
  ScriptedAccount s([&](ScriptedConn& c) { serve(c, served); });
  HeaderRecord header;
  header.uid = 7;
  // The header gets UID 7 so that it matches the message the server serves.
  int64_t message = store_header(*s.db, s.inbox_id(), header).value();
  int64_t second = 0;
  ASSERT_TRUE(s.db->transaction([&](Connection& c) {
    insert_attachment(c, message, std::string("a.pdf"), std::string("application/pdf"), 5, std::nullopt, "2");
    // The test fetches this second attachment, which is part "3", the b.pdf part.
    second = insert_attachment(c, message, std::string("b.pdf"), std::string("application/pdf"), 6, std::nullopt, "3");
  }));

  auto broken = fetch_attachment(*s.db, *s.pools, second);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), (ErrorPayload{"IMAP_ERROR", "Ошибка соединения с почтовым сервером"}));
  // Two permits again means the failed fetch gave its permit back.
  EXPECT_EQ(s.pools->permits_available(s.account_id), 2);

  // The server does not drop this second connection, so the same request now succeeds.
  auto fetched = fetch_attachment(*s.db, *s.pools, second);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->name, "b.pdf");
  EXPECT_EQ(fetched->content, "second");
  // Two connections in total: the failed session was not handed out again.
  EXPECT_EQ(s.server.connections(), 2);  // a new connection, not the broken one
  EXPECT_EQ(s.pools->permits_available(s.account_id), 2);
}

}  // namespace
}  // namespace astel::test
