/*
 * Checks that each row reader rejects a NULL in a required column, and a value of the wrong
 * storage type in any column, with an error naming the zero-based column index. It does this by
 * selecting one row of literals in which a single column is swapped for a bad value. row_types
 * supplies, for each reader, its columns in read order with a fitting literal, a kind and whether
 * NULL is refused, and misfits supplies the bad values per kind. Further tests cover 32-bit
 * bounds, read_all failing on a bad row with a Database error that names the column, and the JSON
 * form of each row type.
 */
#include <functional>

#include <gtest/gtest.h>

#include "storage/row_readers.h"
#include "temp_db.h"

namespace astel {
namespace {

// I32 is kept apart from I64 because its values are range-checked to 32 bits. Bool takes the same
// misfits as I64, so a boolean column accepts any integer: BooleansAndBoundsThatFit reads 7 as
// true.
enum class Kind { I64, I32, Bool, Text };

// One column of a reader, in the position the reader reads it.
struct Col {
  const char* value;  // SQL expression of a fitting value
  Kind kind;
  // When true, a NULL here must fail with an error naming the column; when false, a NULL must read
  // without error.
  bool required;
};

// Column positions, not names, tie cols to the reader, because read_with selects bare literals in
// this order.
struct RowType {
  const char* name;
  std::vector<Col> cols;
  // The reader's result is discarded so that every row type fits one signature. A rejected value
  // is only seen here if the reader throws and db.with turns that into its error.
  std::function<void(const Statement&)> read;
};

const std::vector<RowType>& row_types() {
  // Built once per process. Each literal fits its column as is, so the all-fitting row must read
  // cleanly.
  static const std::vector<RowType> types = {
      {"Account",
       {{"1", Kind::I64, true}, {"'a@x.ru'", Kind::Text, true}, {"'A'", Kind::Text, false},
        {"'yandex'", Kind::Text, true}, {"'imap.x'", Kind::Text, false}, {"993", Kind::I32, false},
        {"'smtp.x'", Kind::Text, false}, {"465", Kind::I32, false}, {"'password'", Kind::Text, true},
        {"100", Kind::I64, true}, {"200", Kind::I64, false}, {"1", Kind::Bool, true}},
       [](const Statement& s) { read_account(s); }},
      {"Folder",
       {{"1", Kind::I64, true}, {"2", Kind::I64, true}, {"'INBOX'", Kind::Text, true},
        {"'inbox'", Kind::Text, false}, {"7", Kind::I64, false}, {"0", Kind::I64, true},
        {"0", Kind::Bool, true}},
       [](const Statement& s) { read_folder(s); }},
      {"MessageSummary",
       {{"1", Kind::I64, true}, {"2", Kind::I64, true}, {"3", Kind::I64, true}, {"4", Kind::I64, true},
        {"'<m@x>'", Kind::Text, false}, {"'t'", Kind::Text, false}, {"'s'", Kind::Text, false},
        {"'f@x'", Kind::Text, false}, {"'F'", Kind::Text, false}, {"'a@x'", Kind::Text, false},
        {"''", Kind::Text, false}, {"5", Kind::I64, false}, {"'[]'", Kind::Text, false},
        {"'sn'", Kind::Text, false}, {"0", Kind::Bool, true}, {"10", Kind::I64, false},
        {"1", Kind::Bool, true}, {"9", Kind::I64, false}, {"'r1 r2'", Kind::Text, false}},
       [](const Statement& s) { read_message_summary(s); }},
      {"MessageBody",
       {{"1", Kind::I64, true}, {"'t'", Kind::Text, false}, {"'<p>'", Kind::Text, false}},
       [](const Statement& s) { read_message_body(s); }},
      {"Attachment",
       {{"1", Kind::I64, true}, {"2", Kind::I64, true}, {"'a.pdf'", Kind::Text, false},
        {"'application/pdf'", Kind::Text, false}, {"3", Kind::I64, false}, {"'cid'", Kind::Text, false},
        {"'/tmp/a.pdf'", Kind::Text, false}, {"'2.1'", Kind::Text, false}},
       [](const Statement& s) { read_attachment(s); }},
      {"Contact",
       {{"1", Kind::I64, true}, {"'a@x'", Kind::Text, true}, {"'A'", Kind::Text, false},
        {"'n'", Kind::Text, false}, {"'auto'", Kind::Text, true}, {"0", Kind::Bool, true},
        {"3", Kind::I64, true}, {"4", Kind::I64, false}},
       [](const Statement& s) { read_contact(s); }},
      {"Rule",
       {{"1", Kind::I64, true}, {"'n'", Kind::Text, true}, {"'from'", Kind::Text, true},
        {"'v'", Kind::Text, true}, {"'move'", Kind::Text, true}, {"'archive'", Kind::Text, false},
        {"1", Kind::Bool, true}, {"0", Kind::I64, true}},
       [](const Statement& s) { read_rule(s); }},
      {"MessageLocation",
       {{"1", Kind::I64, true}, {"2", Kind::I64, true}, {"'INBOX'", Kind::Text, true},
        {"'inbox'", Kind::Text, false}, {"5", Kind::I64, false}, {"'a@x'", Kind::Text, true}},
       [](const Statement& s) { read_message_location(s); }},
  };
  return types;
}

// Values that never fit a column of the kind, whatever its nullability.
std::vector<std::string> misfits(Kind k) {
  // Each wrong value either has another storage class, or, for I32, lies one past a 32-bit bound:
  // 2147483648 and -2147483649.
  switch (k) {
    case Kind::I64:
    // A text of digits, a real and a blob: integer columns must not coerce any of them.
    case Kind::Bool: return {"'5'", "1.5", "x'05'"};
    case Kind::I32: return {"'5'", "1.5", "2147483648", "-2147483649"};
    // An integer, a blob, and a TEXT value made by casting a blob.
    case Kind::Text: return {"5", "x'41'", "CAST(x'ff41' AS TEXT)"};
  }
  // Reached only by a value outside the enum.
  return {};
}

// Reads one row of literal values; returns the reader's error or "".
std::string read_with(Database& db, const RowType& t, size_t replace, const std::string& expr) {
  // Builds "SELECT v0, v1, ..." with column `replace` swapped for `expr`; SIZE_MAX swaps nothing.
  // For example, Folder with replace 3 and "NULL" gives "SELECT 1, 2, 'INBOX', NULL, 7, 0, 0".
  std::string sql = "SELECT ";
  for (size_t i = 0; i < t.cols.size(); ++i) {
    if (i) sql += ", ";
    sql += i == replace ? expr : t.cols[i].value;
  }
  auto r = db.with([&](Connection& c) {
    auto st = c.prepare(sql);
    // Moves onto the single result row before the reader reads it.
    st.step_row();
    t.read(st);
  });
  return r ? "" : r.error().detail;
}

TEST(RowReaders, EveryColumnIsReadStrictly) {
  test::TempDir dir;
  auto db = test::fresh_db(dir);
  ASSERT_TRUE(db);
  for (const auto& t : row_types()) {
    SCOPED_TRACE(t.name);
    // The unchanged row must read cleanly first; otherwise a failure below could come from another
    // column than the one swapped.
    EXPECT_EQ(read_with(*db, t, SIZE_MAX, ""), "");
    for (size_t i = 0; i < t.cols.size(); ++i) {
      SCOPED_TRACE("column " + std::to_string(i));
      std::string null_result = read_with(*db, t, i, "NULL");
      if (t.cols[i].required) {
        // The error must carry "column i" with the same zero-based index as cols.
        EXPECT_NE(null_result.find("column " + std::to_string(i)), std::string::npos) << null_result;
      } else {
        EXPECT_EQ(null_result, "");
      }
      for (const auto& bad : misfits(t.cols[i].kind)) {
        SCOPED_TRACE(bad);
        // Misfits must fail even in nullable columns: NULL is the only value that optional makes
        // acceptable.
        EXPECT_NE(read_with(*db, t, i, bad).find("column " + std::to_string(i)), std::string::npos);
      }
    }
  }
}

TEST(RowReaders, BooleansAndBoundsThatFit) {
  test::TempDir dir;
  auto db = test::fresh_db(dir);
  // Account literals with both ports at the 32-bit extremes, NULL in each nullable column, and 7
  // in the closing boolean.
  auto acc = db->with([](Connection& c) {
    auto st = c.prepare(
        "SELECT 1, 'a@x', NULL, 'p', NULL, 2147483647, NULL, -2147483648, 'password', 0, NULL, 7");
    st.step_row();
    return read_account(st);
  });
  ASSERT_TRUE(acc) << acc.error().detail;
  EXPECT_EQ(acc->imap_port, 2147483647);
  EXPECT_EQ(acc->smtp_port, -2147483648);
  // 7 is not 1, so this shows that any nonzero integer reads as true.
  EXPECT_TRUE(acc->smtp_saves_sent);
}

// Folder 'A' reads cleanly, but 'B' stores NULL in last_seen_uid, a required column, so reading
// the list as a whole must fail instead of returning 'A' alone.
TEST(RowReaders, ListStopsAtTheFirstBadRow) {
  test::TempDir dir;
  auto db = test::fresh_db(dir);
  auto r = db->with([](Connection& c) {
    c.exec(
        "INSERT INTO accounts (email, provider, auth_type, keyring_ref, created_at) VALUES ('a@x', 'p', 'password', 'k', 0);"
        "INSERT INTO folders (account_id, name) VALUES (1, 'A');"
        "INSERT INTO folders (account_id, name, last_seen_uid) VALUES (1, 'B', NULL);");
    // kFolderColumns lists the columns in the order read_folder reads them; ORDER BY name puts the
    // good row first.
    auto st = c.prepare("SELECT " + std::string(kFolderColumns) + " FROM folders ORDER BY name");
    return read_all(st, read_folder);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  // Unlike the single-row errors, the detail here names the column by its SQL name.
  EXPECT_NE(r.error().detail.find("last_seen_uid"), std::string::npos);
}

// ordered_json keeps keys in insertion order, so comparing whole dumps checks key order and
// camelCase names. Empty optionals must be written as null, not left out.
TEST(RowJson, KeysInOrderAndNullsWritten) {
  Account a{3, "a@x.ru", std::nullopt, "yandex", "imap.x", 993, std::nullopt, std::nullopt, "oauth2", 100,
            std::nullopt, false};
  EXPECT_EQ(nlohmann::ordered_json(a).dump(),
            R"({"id":3,"email":"a@x.ru","displayName":null,"provider":"yandex","imapHost":"imap.x","imapPort":993,)"
            R"("smtpHost":null,"smtpPort":null,"authType":"oauth2","createdAt":100,"lastSyncAt":null,"smtpSavesSent":false})");

  Folder f{1, 3, "INBOX", "inbox", std::nullopt, 42, true};
  EXPECT_EQ(nlohmann::ordered_json(f).dump(),
            R"({"id":1,"accountId":3,"name":"INBOX","role":"inbox","uidvalidity":null,"lastSeenUid":42,"historyComplete":true})");

  MessageSummary m;
  m.id = 9;
  m.folder_id = 1;
  m.account_id = 3;
  m.uid = 77;
  m.message_id = "m@x";
  m.subject = "Тема";
  // flags holds JSON text and is written as an escaped string, not as a nested array.
  m.flags = R"(["seen"])";
  m.has_attachments = true;
  // references_ids is written under the key "references".
  m.references_ids = "r1@x r2@x";
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"({"id":9,"folderId":1,"accountId":3,"uid":77,"messageId":"m@x","threadKey":null,"subject":"Тема",)"
            R"("fromAddr":null,"fromName":null,"toAddrs":null,"ccAddrs":null,"dateUtc":null,"flags":"[\"seen\"]",)"
            R"("snippet":null,"hasAttachments":true,"sizeBytes":null,"bodyDownloaded":false,"snoozedUntil":null,)"
            R"("references":"r1@x r2@x"})");
  // A flags value that was set and then reset must still be written, as null.
  m.flags.reset();
  EXPECT_NE(nlohmann::ordered_json(m).dump().find(R"("flags":null)"), std::string::npos);

  EXPECT_EQ(nlohmann::ordered_json(MessageBody{9, "text", std::nullopt}).dump(),
            R"({"messageId":9,"textPlain":"text","htmlSanitized":null})");
  EXPECT_EQ(nlohmann::ordered_json(Attachment{4, 9, "a.pdf", "application/pdf", 10, std::nullopt, std::nullopt}).dump(),
            R"({"id":4,"messageId":9,"filename":"a.pdf","mimeType":"application/pdf","sizeBytes":10,"contentId":null,"filePath":null})");
  EXPECT_EQ(nlohmann::ordered_json(Contact{5, "a@x", "A", std::nullopt, "manual", true, 2, 300}).dump(),
            R"({"id":5,"email":"a@x","name":"A","note":null,"source":"manual","nameLocked":true,"timesSeen":2,"lastSeenAt":300})");
  EXPECT_EQ(nlohmann::ordered_json(Rule{6, "r", "from", "x", "move", "archive", false, 2}).dump(),
            R"({"id":6,"name":"r","field":"from","value":"x","action":"move","actionArg":"archive","enabled":false,"sortOrder":2})");
  // An empty list serializes to [].
  EXPECT_EQ(nlohmann::ordered_json(std::vector<Rule>{}).dump(), "[]");
}

}  // namespace
}  // namespace astel
