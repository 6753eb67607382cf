// A cache as the schema before attachment part paths left it, brought up to date: every body whose
// attachment rows could point at another part now, and every body that is the raw header behind a
// byte-order mark, is read anew from the server when next opened; the others stay.
#include <gtest/gtest.h>

#include "support/sql_scalar.h"
#include "temp_db.h"

namespace astel {
namespace {

using test::scalar;

TEST(InitDatabase, BodiesWithoutPartPathsOrWithAByteOrderMarkAreReadAgain) {
  test::TempDir dir;
  auto db = test::upgraded_from(dir.path, 18,
      "INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at) VALUES ('a@x', 'p', 'password', 'k', 0);"
      "INSERT INTO folders (account_id, name) VALUES (1, 'INBOX');"
      "INSERT INTO messages (id, folder_id, uid, body_downloaded, has_attachments, snippet) VALUES"
      " (1, 1, 1, 1, 1, 's1'), (2, 1, 2, 1, 0, 's2'), (4, 1, 4, 1, 0, 's4'), (8, 1, 8, 1, 0, 's8'),"
      " (16, 1, 16, 0, 0, NULL);"
      "INSERT INTO message_bodies (message_id, text_plain, html_sanitized) VALUES"
      " (1, 'See.', '<p>See.</p>'),"                                          // listed report.pdf only
      " (2, 'Hello', '<p>Hello</p>'),"                                        // no attachments: stays
      " (4, char(65279) || 'From: a@x' || char(13, 10, 13, 10) || 'Hi', NULL),"  // the header as its text
      " (8, 'mid' || char(65279) || 'text', NULL);"                           // a mark inside: stays
      "INSERT INTO attachments (message_id, filename, mime_type, size_bytes) VALUES"
      " (1, 'report.pdf', 'application/pdf', 9);"
      "INSERT INTO body_text_rebuild (message_id) VALUES (1), (2);");
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM pragma_table_info('attachments') WHERE name = 'part_path'"), 1);
  // Messages 2 and 8 keep their cached bodies; 1 and 4 are opened from the server again.
  EXPECT_EQ(scalar(*db, "SELECT SUM(id * body_downloaded) FROM messages"), 10);
  EXPECT_EQ(scalar(*db, "SELECT SUM(message_id) FROM message_bodies"), 10);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(scalar(*db, "SELECT SUM(message_id) FROM body_text_rebuild"), 2);
  // The list keeps what it showed until then.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages WHERE snippet = 's1' AND has_attachments = 1"), 1);
}

}  // namespace
}  // namespace astel
