/*
 * Tests init_database and the Database and Connection wrapper. init_database creates the data
 * folder, opens astel.db, reads schema_version and applies every later migration in list order,
 * logging each one by name and version. Helpers build older schemas and seed rows in them, so the
 * tests can check what later migrations do to existing data. Other tests check that a failing
 * migration leaves nothing behind, and that an unreadable version, a folder in place of the file,
 * or a non-SQLite file fails without the file being touched. The last tests cover transaction
 * rollback and single-statement prepare.
 */
#include <fstream>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "storage/migrations.h"
#include "support/sql_scalar.h"
#include "temp_db.h"

namespace astel {
namespace {

using test::LogCapture;
using test::TempDir;

// The list size is also the newest schema version, because list entry i is applied as version i +
// 1.
int all_migrations() { return static_cast<int>(migrations().size()); }

// Counts overlapping matches, because the next search starts one byte after each match: "aaa"
// holds "aa" twice.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Reads the first column of the first row as an integer rendered as decimal text, or "" when it is
// NULL.
std::string pragma_text(Database& db, const char* sql) {
  auto l = db.lock();
  auto st = l.prepare(sql);
  st.step_row();
  return st.is_null(0) ? "" : std::to_string(st.i64(0));
}

using test::build_at_version;
using test::scalar;

bool has_column(Database& db, const std::string& table, const std::string& column) {
  auto l = db.lock();
  auto st = l.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  st.bind(1, table).bind(2, column).step_row();
  return st.i64(0) == 1;
}

TEST(InitDatabase, NewFileGetsEveryMigrationInOrder) {
  TempDir dir;
  LogCapture logs;
  auto nested = dir.path / "a" / "b";
  auto db = init_database(nested);
  ASSERT_TRUE(db) << db.error();
  std::string text = logs.text();
  // The log names the full file path inside the nested folder, which init_database had to create.
  EXPECT_NE(text.find("Инициализация БД: " + (nested / "astel.db").string()), std::string::npos);
  EXPECT_EQ(count_of(text, "Применяем миграцию: "), all_migrations());
  auto list = migrations();
  // Each line is searched for from where the previous one was found, so migrations logged out of
  // order fail the find.
  size_t pos = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string line = fmt::format("Применяем миграцию: {} (версия {})", list[i].name, i + 1);
    size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line;
    pos = at;
  }
  EXPECT_NE(text.find("БД инициализирована успешно"), std::string::npos);
  // There is one schema_version row per migration, versions 1 to N, each stamped with a current
  // Unix time.
  EXPECT_EQ(scalar(**db, "SELECT COUNT(*) FROM schema_version"), all_migrations());
  EXPECT_EQ(scalar(**db, "SELECT MAX(version) FROM schema_version"), all_migrations());
  EXPECT_EQ(scalar(**db, "SELECT COUNT(*) FROM schema_version WHERE applied_at > 1600000000"), all_migrations());
  {
    auto l = (*db)->lock();
    auto st = l.prepare("PRAGMA journal_mode");
    st.step_row();
    EXPECT_EQ(st.text(0), "wal");
  }
  EXPECT_EQ(pragma_text(**db, "PRAGMA foreign_keys"), "1");
}

TEST(InitDatabase, FinalSchemaShape) {
  TempDir dir;
  auto db = test::fresh_db(dir);
  ASSERT_TRUE(db);
  // The final queue table carries no server or credential columns, and uidvalidity sits directly
  // after target_folder.
  for (const char* gone : {"imap_host", "imap_port", "email", "keyring_ref"}) {
    EXPECT_FALSE(has_column(*db, "op_queue", gone)) << gone;
  }
  EXPECT_EQ(scalar(*db, "SELECT cid FROM pragma_table_info('op_queue') WHERE name = 'uidvalidity'"),
            scalar(*db, "SELECT cid FROM pragma_table_info('op_queue') WHERE name = 'target_folder'") + 1);
  EXPECT_TRUE(has_column(*db, "accounts", "smtp_saves_sent"));
  EXPECT_TRUE(has_column(*db, "messages", "references_ids"));
  EXPECT_TRUE(has_column(*db, "message_bodies", "html_with_images"));
  EXPECT_TRUE(has_column(*db, "folders", "history_complete"));
  // All eleven named indexes exist. The schema has no triggers or views, so nothing in it reacts
  // to writes on its own.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
                        "'idx_messages_folder_date','idx_messages_thread','idx_messages_snoozed',"
                        "'idx_folders_account','idx_attachments_message','idx_outbox_account_status',"
                        "'idx_outbox_send_after','idx_opqueue_ready','idx_rules_enabled',"
                        "'idx_contacts_email','idx_contacts_rank')"),
            11);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
  std::string fts;
  {
    auto l = db->lock();
    auto st = l.prepare("SELECT sql FROM sqlite_master WHERE name = 'messages_fts'");
    st.step_row();
    fts = st.text(0);
  }
  // The search table folds diacritics and has no content= option, so it stores its own copy of the
  // indexed text.
  EXPECT_NE(fts.find("unicode61 remove_diacritics 2"), std::string::npos);
  EXPECT_EQ(fts.find("content="), std::string::npos);
  // app_settings holds only row 1.
  auto r = db->with([](Connection& c) { c.exec("INSERT INTO app_settings (id, data) VALUES (2, '{}')"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("CHECK constraint failed"), std::string::npos);
}

TEST(InitDatabase, ReopenAppliesNothing) {
  TempDir dir;
  ASSERT_TRUE(init_database(dir.path));
  LogCapture logs;
  auto db = init_database(dir.path);
  ASSERT_TRUE(db) << db.error();
  // A file already at the newest version logs no migration and gains no schema_version rows.
  EXPECT_EQ(logs.text().find("Применяем миграцию"), std::string::npos);
  EXPECT_EQ(scalar(**db, "SELECT COUNT(*) FROM schema_version"), all_migrations());
}

TEST(InitDatabase, VersionFiveGetsTheRest) {
  TempDir dir;
  // The file starts at version 5, so only versions 6 onward run. The five older rows keep
  // applied_at 0, which is how they are counted below.
  build_at_version(dir.path, 5);
  LogCapture logs;
  auto db = init_database(dir.path);
  ASSERT_TRUE(db) << db.error();
  std::string text = logs.text();
  EXPECT_EQ(count_of(text, "Применяем миграцию: "), all_migrations() - 5);
  // The version 5 migration must not be applied again.
  EXPECT_EQ(text.find("(версия 5)"), std::string::npos);
  EXPECT_NE(text.find("Применяем миграцию: V006__account_sent_copy (версия 6)"), std::string::npos);
  EXPECT_NE(text.find("Применяем миграцию: V013__contacts (версия 13)"), std::string::npos);
  EXPECT_EQ(scalar(**db, "SELECT COUNT(*) FROM schema_version WHERE applied_at = 0"), 5);
  EXPECT_TRUE(has_column(**db, "accounts", "smtp_saves_sent"));
  EXPECT_TRUE(has_column(**db, "outbox", "attempts"));
  EXPECT_TRUE(has_column(**db, "outbox", "first_failed_at"));
}

TEST(InitDatabase, NewerVersionOpensUnchanged) {
  TempDir dir;
  build_at_version(dir.path, 3);
  {
    auto db = Database::open(dir.path / "astel.db");
    (*db)->lock().exec("INSERT INTO schema_version VALUES (99, 0)");
  }
  LogCapture logs;
  auto db = init_database(dir.path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(logs.text().find("Применяем миграцию"), std::string::npos);
  EXPECT_FALSE(has_column(**db, "accounts", "smtp_saves_sent"));
}

TEST(InitDatabase, QueuedRowsSurviveTheQueueRebuild) {
  TempDir dir;
  // The row is written in the version-11 shape, with the server and credential columns that the
  // queue rebuild drops. Every remaining column must keep its value through the copy.
  auto db = test::upgraded_from(dir.path, 11,
      "INSERT INTO op_queue (id, account_id, imap_host, imap_port, email, keyring_ref, uid, source_folder,"
      " op_type, imap_flag, flag_add, target_folder, status, attempts, next_attempt, last_error, created_at,"
      " uidvalidity) VALUES (42, 3, 'h', 993, 'e', 'k', 17, 'INBOX', 'flag', '\\Seen', 1, NULL, 'failed',"
      " 8, 99, 'boom', 1234, 777)");
  ASSERT_TRUE(db);
  auto l = db->lock();
  auto st = l.prepare(
      "SELECT id, account_id, uid, source_folder, op_type, imap_flag, flag_add, target_folder, uidvalidity,"
      " status, attempts, next_attempt, last_error, created_at FROM op_queue");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), 42);
  EXPECT_EQ(st.i64(1), 3);
  EXPECT_EQ(st.i64(2), 17);
  EXPECT_EQ(st.text(3), "INBOX");
  EXPECT_EQ(st.text(5), "\\Seen");
  // A NULL target folder stays NULL, and exactly one row remains.
  EXPECT_TRUE(st.is_null(7));
  EXPECT_EQ(st.i64(8), 777);
  EXPECT_EQ(st.text(9), "failed");
  EXPECT_EQ(st.i64(10), 8);
  EXPECT_EQ(st.text(12), "boom");
  EXPECT_EQ(st.i64(13), 1234);
  EXPECT_FALSE(st.step());
}

TEST(InitDatabase, SearchRebuildIndexesEveryMessage) {
  TempDir dir;
  // Upgrading from version 3 rebuilds the search table from messages. Message 5 gets a row under
  // its own id, and its NULL sender and missing body become empty text.
  auto db = test::upgraded_from(dir.path, 3,
      "INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at) VALUES ('a@x', 'p', 'password', 'k', 0);"
      "INSERT INTO folders (account_id, name) VALUES (1, 'INBOX');"
      "INSERT INTO messages (id, folder_id, uid, subject, from_addr) VALUES (5, 1, 1, 'Привет', NULL);");
  ASSERT_TRUE(db);
  auto l = db->lock();
  auto st = l.prepare("SELECT rowid, subject, from_addr, body_text FROM messages_fts");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), 5);
  EXPECT_EQ(st.text(1), "Привет");
  EXPECT_EQ(st.text(2), "");
  EXPECT_EQ(st.text(3), "");
  EXPECT_FALSE(st.step());
}

TEST(InitDatabase, SearchRowsWrittenBeforeTheFoldHoldYoAsYe) {
  TempDir dir;
  // Rows written at version 13 spell ё and Ё. The upgrade rewrites them to е and Е in the columns
  // checked, leaves Latin letters such as ü alone, and afterwards "отчет" matches what was
  // "Отчёт".
  auto db = test::upgraded_from(dir.path, 13,
      "INSERT INTO messages_fts (rowid, subject, from_addr, from_name, to_addrs, body_text) VALUES"
      " (1, 'Отчёт', 'a@x', 'Семён', 'b@x', 'ЁЛКА и ёж'),"
      " (2, 'Report', 'c@x', 'Müller', '', 'plain');");
  ASSERT_TRUE(db);
  auto l = db->lock();
  auto st = l.prepare("SELECT rowid, subject, from_name, body_text FROM messages_fts ORDER BY rowid");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(1), "Отчет");
  EXPECT_EQ(st.text(2), "Семен");
  EXPECT_EQ(st.text(3), "ЕЛКА и еж");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(1), "Report");
  EXPECT_EQ(st.text(2), "Müller");
  EXPECT_FALSE(st.step());
  auto match = l.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH '\"отчет\"'");
  ASSERT_TRUE(match.step());
  EXPECT_EQ(match.i64(0), 1);
}

TEST(InitDatabase, CachedHtmlBodiesAreListedForTheTextRebuild) {
  TempDir dir;
  // Upgrading from version 15 lists every cached body that has HTML (1 and 4) in
  // body_text_rebuild. It skips a plain-only body (2) and a message with no body (3).
  auto db = test::upgraded_from(dir.path, 15,
      "INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at) VALUES ('a@x', 'p', 'password', 'k', 0);"
      "INSERT INTO folders (account_id, name) VALUES (1, 'INBOX');"
      "INSERT INTO messages (id, folder_id, uid) VALUES (1, 1, 1), (2, 1, 2), (3, 1, 3), (4, 1, 4);"
      "INSERT INTO message_bodies (message_id, text_plain, html_sanitized) VALUES"
      " (1, 'ab', '<p>a</p><p>b</p>'), (2, 'plain', NULL), (4, NULL, '<td>c</td><td>d</td>');");
  ASSERT_TRUE(db);
  std::vector<int64_t> listed;
  {
    auto l = db->lock();
    auto st = l.prepare("SELECT message_id FROM body_text_rebuild ORDER BY message_id");
    while (st.step()) listed.push_back(st.i64(0));
  }
  EXPECT_EQ(listed, (std::vector<int64_t>{1, 4}));  // the bodies with HTML
  // A message that goes takes its entry with it.
  db->lock().exec("DELETE FROM messages WHERE id = 4");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM body_text_rebuild"), 1);
}

TEST(InitDatabase, BodiesThatListedNamelessTextPartsAreReadAgain) {
  TempDir dir;
  // This migrates only from 16 to 17. Message 1 listed an unnamed text part and message 3 an empty
  // name with an upper-case type, so empty names and type case are treated alike. Message 2's
  // named text file is kept.
  auto db = test::migrated_to(dir.path, 16,
      "INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at) VALUES ('a@x', 'p', 'password', 'k', 0);"
      "INSERT INTO folders (account_id, name) VALUES (1, 'INBOX');"
      "INSERT INTO messages (id, folder_id, uid, body_downloaded) VALUES (1, 1, 1, 1), (2, 1, 2, 1), (3, 1, 3, 1);"
      "INSERT INTO message_bodies (message_id, text_plain, html_sanitized) VALUES (1, 'a', NULL), (2, 'b', NULL),"
      " (3, 'c', NULL);"
      "INSERT INTO attachments (message_id, filename, mime_type, size_bytes) VALUES"
      " (1, NULL, 'text/plain', 5), (1, 'report.pdf', 'application/pdf', 9),"  // a footer listed before a file
      " (2, 'notes.txt', 'text/plain', 5),"                                     // a named text file stays
      " (3, '', 'TEXT/HTML', 5);", 17);
  ASSERT_TRUE(db);
  // Only message 2 keeps its cached body and attachment list; 1 and 3 are opened from the server again.
  EXPECT_EQ(scalar(*db, "SELECT SUM(id * body_downloaded) FROM messages"), 2);
  EXPECT_EQ(scalar(*db, "SELECT SUM(message_id) FROM message_bodies"), 2);
  EXPECT_EQ(scalar(*db, "SELECT SUM(message_id) FROM attachments"), 2);
}

TEST(InitDatabase, BodiesThatListedAlternativesOrBareTypesAreReadAgain) {
  TempDir dir;
  // The ids are powers of two, so each sum names exactly one set: 2 + 16 = 18 means only messages
  // 2 and 16 are kept.
  auto db = test::migrated_to(dir.path, 17,
      "INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at) VALUES ('a@x', 'p', 'password', 'k', 0);"
      "INSERT INTO folders (account_id, name) VALUES (1, 'INBOX');"
      "INSERT INTO messages (id, folder_id, uid, body_downloaded) VALUES (1, 1, 1, 1), (2, 1, 2, 1), (4, 1, 4, 1),"
      " (8, 1, 8, 1), (16, 1, 16, 1);"
      "INSERT INTO message_bodies (message_id, text_plain, html_sanitized) VALUES (1, 'a', NULL), (2, 'b', NULL),"
      " (4, 'c', NULL), (8, 'd', NULL), (16, 'e', NULL);"
      "INSERT INTO attachments (message_id, filename, mime_type, size_bytes) VALUES"
      " (1, NULL, 'text/plain', 5), (1, 'report.pdf', 'application/pdf', 9),"  // a second plain alternative
      " (2, 'notes.txt', 'text/plain', 5), (2, 'a.eml', 'message/rfc822', 5),"  // named files stay
      " (4, NULL, NULL, 5),"                                                    // an alternative without a type
      " (8, NULL, 'application-x-gzip', 7),"                                    // a type without a subtype
      " (16, 'data.bin', NULL, 3), (16, NULL, 'image/png', 4);", 18);           // named or not text: stay
  ASSERT_TRUE(db);
  // Only messages 2 and 16 keep their cached bodies and attachment lists; the others are opened from
  // the server again.
  EXPECT_EQ(scalar(*db, "SELECT SUM(id * body_downloaded) FROM messages"), 18);
  EXPECT_EQ(scalar(*db, "SELECT SUM(message_id) FROM message_bodies"), 18);
  // DISTINCT is needed because messages 2 and 16 each keep two attachment rows.
  EXPECT_EQ(scalar(*db, "SELECT SUM(DISTINCT message_id) FROM attachments"), 18);
}

TEST(InitDatabase, FailingMigrationLeavesNothingOfIt) {
  TempDir dir;
  build_at_version(dir.path, 11);
  {
    // A foreign queue table that lets a NULL through, so the rebuild fails on its second statement.
    auto db = Database::open(dir.path / "astel.db");
    (*db)->lock().exec(
        "DROP TABLE op_queue;"
        "CREATE TABLE op_queue (id INTEGER PRIMARY KEY, account_id INTEGER, uid INTEGER, source_folder TEXT,"
        " op_type TEXT, imap_flag TEXT, flag_add INTEGER, target_folder TEXT, uidvalidity INTEGER, status TEXT,"
        " attempts INTEGER, next_attempt INTEGER, last_error TEXT, created_at INTEGER);"
        "INSERT INTO op_queue (id, account_id) VALUES (1, 1);");
  }
  auto db = init_database(dir.path);
  ASSERT_FALSE(db);
  // After the failure the file is still at version 11. No op_queue_new table is left, the old row
  // is kept, and no later migration such as contacts ran, so the failing migration and everything
  // after it were undone.
  EXPECT_NE(db.error().find("NOT NULL constraint failed"), std::string::npos) << db.error();
  auto again = Database::open(dir.path / "astel.db");
  ASSERT_TRUE(again);
  {
    auto l = (*again)->lock();
    EXPECT_EQ(read_schema_version(l), 11);
  }
  EXPECT_EQ(scalar(**again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'op_queue_new'"), 0);
  EXPECT_EQ(scalar(**again, "SELECT COUNT(*) FROM op_queue"), 1);
  EXPECT_EQ(scalar(**again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'contacts'"), 0);
}

TEST(InitDatabase, UnreadableSchemaVersionFailsInsteadOfStartingOver) {
  TempDir dir;
  build_at_version(dir.path, 13);
  {
    auto db = Database::open(dir.path / "astel.db");
    (*db)->lock().exec("DROP TABLE schema_version; CREATE TABLE schema_version (v INTEGER);");
  }
  LogCapture logs;
  auto db = init_database(dir.path);
  ASSERT_FALSE(db);
  // A schema_version without a version column is reported as an error. It is not read as version
  // 0, which would rerun every migration over existing data.
  EXPECT_NE(db.error().find("no such column: version"), std::string::npos) << db.error();
  EXPECT_EQ(logs.text().find("Применяем миграцию"), std::string::npos);
}

TEST(InitDatabase, FolderInPlaceOfTheFileFails) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "astel.db");
  // A directory named astel.db cannot be opened as the database, so an error with some text comes
  // back.
  auto db = init_database(dir.path);
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().empty());
}

TEST(InitDatabase, ForeignFileIsRefusedAndKept) {
  TempDir dir;
  const std::string junk = "this is not an sqlite database, it is a letter to grandma\n";
  { std::ofstream(dir.path / "astel.db") << junk; }
  auto db = init_database(dir.path);
  ASSERT_FALSE(db);
  // SQLite's own message comes through, and the file stays byte for byte as it was, so it is
  // neither overwritten nor recreated.
  EXPECT_NE(db.error().find("file is not a database"), std::string::npos) << db.error();
  std::ifstream in(dir.path / "astel.db");
  std::string back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, junk);
}

TEST(InitDatabase, FileInPlaceOfTheDataFolderFails) {
  TempDir dir;
  { std::ofstream(dir.path / "data") << "x"; }
  // A plain file where the data folder should be makes the folder step fail.
  auto db = init_database(dir.path / "data");
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().empty());
}

// ---- the connection API ----

TEST(DatabaseApi, FailureInsideReleasesLockAndRollsBack) {
  TempDir dir;
  auto db = test::fresh_db(dir);
  ASSERT_TRUE(db);
  // An SQL error inside the transaction comes back as a Database error result and undoes the first
  // insert. A thrown exception is rethrown after rollback. A failed Result return rolls back even
  // though no SQL failed.
  auto r = db->transaction([](Connection& c) {
    c.exec("INSERT INTO trusted_senders (email, created_at) VALUES ('a@x', 1)");
    c.exec("INSERT INTO no_such_table VALUES (1)");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_NE(r.error().detail.find("no such table"), std::string::npos);
  EXPECT_THROW(db->transaction([](Connection& c) {
    c.exec("INSERT INTO trusted_senders (email, created_at) VALUES ('b@x', 1)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  auto failed = db->transaction([](Connection& c) -> Result<int> {
    c.exec("INSERT INTO trusted_senders (email, created_at) VALUES ('c@x', 1)");
    return fail(AppError::invalid_op("no"));
  });
  EXPECT_FALSE(failed);
  // A count of 0 shows that none of a, b or c stayed. The fact that with() still runs after the
  // throw shows the lock was released.
  auto n = db->with([](Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM trusted_senders");
    st.step_row();
    return st.i64(0);
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // A plain value return commits and comes back wrapped as 7.
  auto ok = db->transaction([](Connection& c) {
    c.exec("INSERT INTO trusted_senders (email, created_at) VALUES ('d@x', 1)");
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM trusted_senders"), 1);
}

TEST(DatabaseApi, PrepareRefusesASecondStatement) {
  TempDir dir;
  auto db = test::fresh_db(dir);
  // prepare refuses text that holds a second statement after the first. Only a comment or
  // whitespace may follow the semicolon.
  auto r = db->with([](Connection& c) { c.prepare("SELECT 1; DELETE FROM accounts").run(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(db->with([](Connection& c) { c.prepare("SELECT 1; -- note\n").run(); }));
}

}  // namespace
}  // namespace astel
