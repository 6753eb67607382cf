// A Dovecot whose folders have Russian names and no special-use attributes: the roles come from the
// names, which the server lists in modified UTF-7 and the cache keeps so. Drafts and deletions then
// find their folders.
#include <gtest/gtest.h>

#include <map>

#include "commands/accounts.h"
#include "commands/changes.h"
#include "core/imap/imap_pool.h"
#include "core/sending/drafts.h"
#include "core/signin/session_opener.h"
#include "core/sync/op_queue.h"
#include "core/sync/sync.h"
#include "peers/dovecot_peer.h"
#include "storage/database.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace astel::test {
namespace {

DovecotPeer& russian_dovecot() {
  static DovecotPeer* peer = [] {
    DovecotOptions o;
    o.mailboxes = {{"Отправленные", ""}, {"Черновики", ""}, {"Корзина", ""}, {"Спам", ""}, {"Работа", ""}};
    return new DovecotPeer(o);
  }();
  return *peer;
}

TEST(RussianFolders, GetTheirRolesFromTheDecodedNamesWithoutSpecialUse) {
  const std::string user = "ru" + std::to_string(getpid()) + "@example.test";
  auto& dv = russian_dovecot();
  dv.add_user(user, "pw");
  const uint32_t uid = dv.inject(user, "INBOX", "From: a@example.test\r\nSubject: x\r\n\r\nbody\r\n");
  TempDir dir{"astel-ru"};
  auto db = std::move(init_database(dir.path).value());
  MemorySecretStore secrets;
  auto account = accounts_add_password(*db, secrets, {user, std::nullopt, "other", dv.host(), dv.port(), dv.host(), 465, "pw"});
  ASSERT_TRUE(account) << app_error_display(account.error());
  PoolRegistry pools(account_session_opener({db.get(), &secrets, nullptr, dv.tls_settings()}));
  auto synced = sync_account(SyncServices{*db, pools, nullptr}, account->id);
  ASSERT_TRUE(synced) << synced.error().message;

  std::map<std::string, std::optional<std::string>> roles;
  const auto folders = list_folders(*db, account->id).value();
  for (const auto& f : folders) roles[f.name] = f.role;
  const std::map<std::string, std::optional<std::string>> want = {
      {"INBOX", "inbox"},
      {"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "sent"},
      {"&BCcENQRABD0EPgQyBDgEOgQ4-", "drafts"},
      {"&BBoEPgRABDcEOAQ9BDA-", "trash"},
      {"&BCEEPwQwBDw-", "spam"},
      {"&BCAEMAQxBD4EQgQw-", std::nullopt},
  };
  EXPECT_EQ(roles, want);  // the seeded Sent, Drafts, Trash and Spam the server lacks are gone

  // A draft goes to Черновики, a deleted message to Корзина.
  Draft draft;
  draft.account_id = account->id;
  draft.from_email = user;
  draft.subject = "черновик";
  auto saved = save_draft(*db, pools, draft);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(dv.uids(user, "Черновики").size(), 1u);

  auto inbox = folder_by_role(*db, account->id, "inbox").value().value();
  auto message = message_id_by_uid(*db, inbox.id, uid).value();
  ASSERT_TRUE(message);
  ASSERT_TRUE(messages_delete(*db, {*message}, false));
  OpQueueWorker(OpQueueServices{db.get(), &pools, nullptr, std::chrono::milliseconds(0), {}}).run_cycle();
  EXPECT_TRUE(dv.uids(user, "INBOX").empty());
  EXPECT_EQ(dv.uids(user, "Корзина").size(), 1u);
}

}  // namespace
}  // namespace astel::test
