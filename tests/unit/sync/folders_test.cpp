/*
 * Tests detect_folder_role against a table of folder names and IMAP attributes, and
 * refresh_folders, which makes an account's stored folders match a listing. A refresh updates rows
 * by name and keeps their ids, deletes folders that are absent, and clears a role the listing no
 * longer gives. An unchanged listing must commit nothing, and an empty listing deletes nothing.
 * The fixture gives each test a fresh database holding one account, and stored() reads back names
 * and roles in list_folders order.
 */
#include <gtest/gtest.h>

#include "core/sync/folders.h"
#include "storage/folders.h"
#include "unit/storage/temp_db.h"

namespace astel {
namespace {

// The table shows name over attributes for INBOX in any case: "Inbox" flagged \Junk is still
// inbox. For other folders an attribute beats the name ("Junk" with \Trash is trash). Attributes
// match in any case and with a doubled backslash. Name stems match inside longer names, and
// "Deleted Sent" is sent. Only the \All attribute yields all.
TEST(DetectFolderRole, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> attributes;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {"INBOX", {}, "inbox"},
      {"Inbox", {"\\Junk"}, "inbox"},
      {"inbox", {"\\Sent"}, "inbox"},
      {"Входящие", {}, std::nullopt},
      {"Sent Items", {}, "sent"},
      {"Mail/Outgoing", {"\\HasNoChildren", "\\Sent"}, "sent"},
      {"Junk", {"\\Trash"}, "trash"},
      {"Junk E-mail", {}, "spam"},
      {"Stuff", {"\\HasNoChildren", "\\All"}, "all"},
      {"All Mail", {}, std::nullopt},
      {"Deleted Sent", {}, "sent"},
      {"Удалённые", {}, "trash"},
      {"Отправленные", {}, "sent"},
      {"Черновики", {}, "drafts"},
      {"Архив", {}, "archive"},
      {"СПАМ", {}, "spam"},
      {"Корзина", {}, "trash"},
      {"x", {"\\\\Drafts"}, "drafts"},
      {"x", {"\\DRAFTS"}, "drafts"},
      {"x", {"\\Noselect", "\\Flagged", "\\Important", "\\Archive", "\\Sent"}, "archive"},
      {"x", {"\\Marked", "\\Unmarked", "\\Noinferiors"}, std::nullopt},
      {"Deleted Items", {}, "trash"},
      {"My Drafts", {}, "drafts"},
      {"ARCHIVE 2020", {}, "archive"},
      // As servers send them, in modified UTF-7: the stems meet the decoded name.
      {"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", {}, "sent"},
      {"&BCcENQRABD0EPgQyBDgEOgQ4-", {}, "drafts"},
      {"&BBoEPgRABDcEOAQ9BDA-", {}, "trash"},
      {"&BCEEPwQwBDw-", {}, "spam"},
      {"&BBAEQARFBDgEMg-", {}, "archive"},
      {"&BBIERQQ+BDQETwRJBDgENQ-", {}, std::nullopt},
      {"&BCcENQRABD0EPgQyBDgEOgQ4-", {"\\Trash"}, "trash"},
      {"", {}, std::nullopt},
  };
  // The folder name labels a failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(detect_folder_role(c.name, c.attributes), c.role) << c.name;
  }
}

class RefreshFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
    account = test::add_account(*db, "u@example.org");
  }
  // Pairs of name and role, in the order list_folders returns them.
  std::vector<std::pair<std::string, std::optional<std::string>>> stored() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    auto folders = list_folders(*db, account);
    for (const auto& f : folders.value()) out.emplace_back(f.name, f.role);
    return out;
  }
  test::TempDir dir;
  std::unique_ptr<Database> db;
  int64_t account = 0;
};

TEST_F(RefreshFolders, UpsertsPrunesAndClearsRoles) {
  test::LogCapture logs;
  ASSERT_TRUE(refresh_folders(*db, account, {{"INBOX", "inbox"}, {"Old", std::nullopt}, {"Work", "archive"}}));
  // After the first refresh, Work is third in stored order.
  int64_t work_id = list_folders(*db, account).value()[2].id;
  // Old is missing from this listing and Work has no role: Old must be deleted, Work's role set to
  // null, and Work's row kept.
  auto folders = refresh_folders(*db, account, {{"Work", std::nullopt}, {"INBOX", "inbox"}});
  ASSERT_TRUE(folders);
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::optional<std::string>>>{{"INBOX", "inbox"},
                                                                                       {"Work", std::nullopt}}));
  EXPECT_EQ((*folders)[1].id, work_id);  // kept its row
  // The first refresh logs the count of listed folders and removes nothing; the removal count is
  // logged only when it is nonzero.
  EXPECT_NE(logs.text().find("Получено 3 папок"), std::string::npos);
  EXPECT_NE(logs.text().find("Удалено папок, отсутствующих на сервере: 1"), std::string::npos);
  EXPECT_EQ(logs.text().find("Удалено папок, отсутствующих на сервере: 0"), std::string::npos);
}

// The sync refreshes the list on every run; when nothing changed it must not cost a commit.
TEST_F(RefreshFolders, AnUnchangedListCommitsNothing) {
  // The second identical refresh is counted through SQLite's commit hook and must commit nothing.
  const std::vector<ListedFolder> listed = {{"INBOX", "inbox"}, {"Sent", "sent"}, {"Work", std::nullopt}};
  ASSERT_TRUE(refresh_folders(*db, account, listed));
  const auto ids = list_folders(*db, account).value();
  {
    test::CommitCounter counter(*db);
    ASSERT_TRUE(refresh_folders(*db, account, listed));
    EXPECT_EQ(counter.commits(), 0);
  }
  test::CommitCounter counter(*db);
  // Changing only Work's role must take one commit and keep Work's id.
  ASSERT_TRUE(refresh_folders(*db, account, {{"INBOX", "inbox"}, {"Sent", "sent"}, {"Work", "archive"}}));
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                          {"INBOX", "inbox"}, {"Sent", "sent"}, {"Work", "archive"}}));
  EXPECT_EQ(list_folders(*db, account).value()[2].id, ids[2].id);
}

// A listing with no folders leaves both stored folders in place, and returns them.
TEST_F(RefreshFolders, EmptyListPrunesNothing) {
  ASSERT_TRUE(refresh_folders(*db, account, {{"INBOX", "inbox"}, {"Sent", "sent"}}));
  auto folders = refresh_folders(*db, account, {});
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->size(), 2u);
}

}  // namespace
}  // namespace astel
