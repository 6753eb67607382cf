// Attachments saved and opened against Dovecot: the bytes as the sender attached them, names that
// stay inside the folder and never take another file's place, the folder rule, and opening through
// the desktop's default handler.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/attachments.h"
#include "commands/messages.h"
#include "integration/reading/desktop_env.h"
#include "integration/sync/sync_fixture.h"
#include "shell/default_handler.h"
#include "storage/messages.h"
#include "storage/settings.h"
#include "unit/util/log_capture.h"
#include "support/narrowed_umask.h"
#include "util/base64.h"

namespace astel::test {
namespace {

namespace fs = std::filesystem;

// Sent as a windows-1251 part and expected back with exactly these bytes, so the download writes
// the decoded part without transcoding it by its charset.
const std::string kCp1251Csv = "\xC8\xEC\xFF;\xD1\xF3\xEC\xEC\xE0\r\n\xC8\xE2\xE0\xED;10\r\n";  // "Имя;Сумма ..."

// Each byte value from 0 to 255 twice over, 512 in all, so NUL, CR, LF and bytes above 127 must
// all survive the base64 round trip and the write.
std::string all_bytes() {
  std::string out;
  for (int i = 0; i < 512; ++i) out += static_cast<char>(i % 256);
  return out;
}

struct Part {
  std::string headers;  // Content-Type and Content-Disposition lines
  std::string content;  // sent base64-encoded
};

// Builds a multipart/mixed message with boundary B: a plain-text part first, then each Part
// base64-encoded in the given order, which the tests' tables rely on when they pair ids with
// parts. The subject also forms the Message-ID, so each test message gets its own subject.
std::string message_with(const std::string& subject, const std::vector<Part>& parts) {
  std::string raw = "From: A <a@example.test>\r\nTo: me@example.test\r\nSubject: " + subject +
                    "\r\nMessage-ID: <" + subject + "@example.test>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                    "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the files.\r\n";
  for (const auto& p : parts) {
    raw += "--B\r\n" + p.headers + "Content-Transfer-Encoding: base64\r\n\r\n" + base64_encode(p.content) + "\r\n";
  }
  return raw + "--B--\r\n";
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits plus setuid, setgid and sticky, dropping the file-type bits, so a
  // regular rw-r----- file compares equal to 0640.
  return st.st_mode & 07777;
}

// The modes checked below follow from a user umask of 027: 0666 with 027 cleared gives 0640 for
// files, and 0777 gives 0750 for folders.
[[maybe_unused]] const bool kept = keep_user_umask_027();

// Each test injects a message into Dovecot, syncs, opens its body and then works on the attachment
// rows the local database lists for it.
class Attachments : public SyncTest {
 protected:
  // Injects, synchronises and opens the message; its attachment ids in order.
  std::vector<int64_t> opened(const std::string& raw, uint32_t* uid_out = nullptr) {
    uint32_t uid = dovecot().inject(user, "INBOX", raw);
    if (uid_out) *uid_out = uid;
    sync_ok();
    // The local id is found by account, the INBOX folder and the UID Dovecot assigned, which is
    // unique within that folder.
    int64_t id = db->with([&](Connection& c) {
                      auto st = c.prepare("SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id"
                                          " WHERE f.account_id = ?1 AND f.name = 'INBOX' AND m.uid = ?2");
                      st.bind(1, account_id).bind(2, int64_t{uid});
                      st.step_row();
                      return st.i64(0);
                    }).value();
    // Kept so a test can edit the cached message row afterwards, as the gone-from-the-server test
    // does.
    message_ids.push_back(id);
    // The body is opened before the attachment rows are listed, so they are read for a message
    // that has been parsed.
    auto body = messages_get_body(*db, *pools, id);
    EXPECT_TRUE(body) << body.error().message;
    std::vector<int64_t> ids;
    auto rows = attachments_by_message(*db, id);
    EXPECT_TRUE(rows);
    for (const auto& a : *rows) ids.push_back(a.id);
    return ids;
  }
  void set_download_dir(const std::string& dir) {
    ASSERT_TRUE(store_settings_json(*db, nlohmann::json{{"downloadDir", dir}}.dump()));
  }
  std::optional<std::string> file_path(int64_t attachment_id) {
    return get_attachment(*db, attachment_id).value()->file_path;
  }
  std::string download_ok(int64_t attachment_id) {
    // Runs the command under ProgramsOwnUmask so the mode checks can tell the user's umask apart
    // from the program's own.
    ProgramsOwnUmask own;
    auto r = attachments_download(*db, *pools, attachment_id);
    EXPECT_TRUE(r) << r.error().code << " " << r.error().message;
    return r ? *r : std::string();
  }
  std::vector<int64_t> message_ids;
};

// The parts cover a binary file, a name given only as an encoded word in Content-Type, no name at
// all, and names with separators, a parent reference or an absolute path, which must all land flat
// in one folder.
TEST_F(Attachments, SavedByteForByteUnderSafeNames) {
  auto ids = opened(message_with("files", {
      {"Content-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n", all_bytes()},
      {"Content-Type: text/csv; charset=windows-1251; name=\"=?utf-8?b?0YLQsNCx0LvQuNGG0LAuY3N2?=\"\r\n"
       "Content-Disposition: attachment\r\n", kCp1251Csv},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n", "no name"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a/b\\\\c:d.pdf\"\r\n", "%PDF-1.4"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"../../x\"\r\n", "up"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"/etc/passwd\"\r\n", "root"},
  }));
  ASSERT_EQ(ids.size(), 6u);
  // Three levels that do not exist yet, so the download has to create each of them.
  fs::path folder = fs::path(dir.path) / "not" / "yet" / "there";
  set_download_dir(folder.string());
  auto logs = testing::capture_logs("info");

  // Expected name and bytes per part, in part order: an unnamed part becomes attachment-<id>, and
  // slash, backslash and colon each become an underscore, a/b\c:d.pdf turning into a_b_c_d.pdf.
  struct Expected {
    std::string name;
    std::string bytes;
  } expected[] = {
      {"data.bin", all_bytes()},
      {"таблица.csv", kCp1251Csv},  // not re-encoded to UTF-8
      {"attachment-" + std::to_string(ids[2]), "no name"},
      {"a_b_c_d.pdf", "%PDF-1.4"},
      {"_.._x", "up"},
      {"_etc_passwd", "root"},
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    std::string path = download_ok(ids[i]);
    // The returned path is always the folder plus the expected name, so no name reaches a parent
    // folder or an absolute location.
    EXPECT_EQ(path, (folder / expected[i].name).string());
    EXPECT_EQ(file_bytes(path), expected[i].bytes);
    EXPECT_EQ(mode_of(path), 0640u);  // the user's umask, not the program's
    EXPECT_EQ(file_path(ids[i]), path);
  }
  // Walks from the deepest new folder up to, but not including, the test's own directory, so not,
  // yet and there must each be 0750.
  for (fs::path made = folder; made != fs::path(dir.path); made = made.parent_path()) {
    EXPECT_EQ(mode_of(made), 0750u) << made;
  }
  size_t files = 0;
  // Every regular file outside the download folder must belong to the database, and exactly six
  // files must sit in the folder.
  for (auto it = fs::recursive_directory_iterator(dir.path); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().parent_path() != folder) {
      EXPECT_TRUE(it->path().string().find("astel.db") != std::string::npos) << it->path();
    }
    files += it->is_regular_file() && it->path().parent_path() == folder;
  }
  EXPECT_EQ(files, 6u);  // nothing written anywhere else
  bool logged = false;
  for (const auto& l : logs->lines()) {
    logged |= l.message == "Вложение " + std::to_string(ids[0]) + " сохранено: " + (folder / "data.bin").string();
  }
  EXPECT_TRUE(logged);
}

// Equal attachment names get numbered names in order, an attachment saved again keeps its own
// name, and a name held by a symbolic link is skipped.
TEST_F(Attachments, AnotherFilesNameIsNeverTaken) {
  auto first = opened(message_with("one", {{"Content-Type: text/plain; name=\"notes.txt\"\r\n", "first"}}));
  auto second = opened(message_with("two", {{"Content-Type: text/plain; name=\"notes.txt\"\r\n", "second"}}));
  auto third = opened(message_with("three", {{"Content-Type: text/plain; name=\"notes.txt\"\r\n", "third"}}));
  fs::path folder = fs::path(dir.path) / "dl";
  set_download_dir(folder.string());

  EXPECT_EQ(download_ok(first[0]), (folder / "notes.txt").string());
  // The number goes before the extension: notes.txt, then notes (1).txt, then notes (2).txt.
  EXPECT_EQ(download_ok(second[0]), (folder / "notes (1).txt").string());
  EXPECT_EQ(download_ok(third[0]), (folder / "notes (2).txt").string());
  EXPECT_EQ(file_bytes(folder / "notes.txt"), "first");
  EXPECT_EQ(file_bytes(folder / "notes (1).txt"), "second");

  // The same attachment again overwrites its own file and keeps its path.
  std::ofstream(folder / "notes (1).txt") << "changed by the user";
  // The file was changed on disk, yet the same attachment writes to its own name again instead of
  // taking notes (3).txt.
  EXPECT_EQ(download_ok(second[0]), (folder / "notes (1).txt").string());
  EXPECT_EQ(file_bytes(folder / "notes (1).txt"), "second");
  EXPECT_EQ(file_path(second[0]), (folder / "notes (1).txt").string());

  // A link planted under the next free name is not written through.
  fs::path outside = fs::path(dir.path) / "outside.txt";
  std::ofstream(outside) << "keep";
  // notes (3).txt now exists as a link, so it counts as taken and the fourth message gets notes
  // (4).txt, while the link's target must still read keep.
  fs::create_symlink(outside, folder / "notes (3).txt");
  auto fourth = opened(message_with("four", {{"Content-Type: text/plain; name=\"notes.txt\"\r\n", "fourth"}}));
  EXPECT_EQ(download_ok(fourth[0]), (folder / "notes (4).txt").string());
  EXPECT_EQ(file_bytes(outside), "keep");
}

// Each case stores a setting, downloads once, and checks which folder got the file and how many
// warnings were logged.
TEST_F(Attachments, TheDownloadFolderRule) {
  auto ids = opened(message_with("folder", {{"Content-Type: application/pdf; name=\"r.pdf\"\r\n", "pdf"}}));
  // A plain file, so no folder below it can ever be created and the first case has to fall back.
  fs::path blocker = fs::path(dir.path) / "a-file";
  std::ofstream(blocker) << "x";
  struct Case {
    std::string setting;  // "" : no downloadDir stored
    fs::path folder;
    // Only an unusable folder warns; a blank or absent setting falls back to the desktop's
    // downloads folder silently.
    bool warns;
  } cases[] = {
      {(blocker / "sub").string(), desktop_env().downloads, true},
      {"   ", desktop_env().downloads, false},
      {"", desktop_env().downloads, false},
      {(fs::path(dir.path) / "mine").string(), fs::path(dir.path) / "mine", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // An empty setting stores {} so no downloadDir key exists at all, unlike the whitespace-only
    // case.
    if (c.setting.empty()) ASSERT_TRUE(store_settings_json(*db, "{}"));
    else set_download_dir(c.setting);
    auto logs = testing::capture_logs("info");
    std::string path = download_ok(ids[0]);
    EXPECT_EQ(fs::path(path).parent_path(), c.folder);
    int warnings = 0;
    for (const auto& l : logs->lines()) {
      if (l.level == spdlog::level::warn) {
        ++warnings;
        EXPECT_EQ(l.message, "Папка загрузок из настроек недоступна (" + c.setting + "), сохраняем в системную");
      }
    }
    EXPECT_EQ(warnings, c.warns ? 1 : 0);
    // The first three cases share the desktop folder, so a leftover file would give the next case
    // a numbered name.
    fs::remove(path);
  }
}

// attachments_open writes a copy under data/attachments named by attachment id and file name and
// passes it to the shell once; the second half checks the call the desktop host itself makes.
TEST_F(Attachments, OpenedThroughTheDesktopsDefaultHandler) {
  auto ids = opened(message_with("open", {{"Content-Type: application/pdf; name=\"report.pdf\"\r\n", "%PDF-1.7"}}));
  fs::path data = fs::path(dir.path) / "data";
  auto logs = testing::capture_logs("info");
  shell.clear();
  auto r = attachments_open(*db, *pools, shell, data, ids[0]);
  ASSERT_TRUE(r) << r.error().message;
  // An attachment id of 7 would give 7_report.pdf.
  fs::path path = data / "attachments" / (std::to_string(ids[0]) + "_report.pdf");
  EXPECT_EQ(file_bytes(path), "%PDF-1.7");
  // Unlike downloads, the opened copy and its folder are owner-only: 0600 and 0700.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(data / "attachments"), 0700u);
  EXPECT_EQ(file_path(ids[0]), path.string());
  // shell.clear above drops earlier calls, so exactly one open_path with the copy's path is
  // expected.
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"open_path " + path.string()});
  bool logged = false;
  for (const auto& l : logs->lines()) logged |= l.message == "Вложение " + std::to_string(ids[0]) + " открыто";
  EXPECT_TRUE(logged);

  // What the desktop host does with that path: the default handler, the path its one argument.
  fs::remove(desktop_env().record);
  {
    ProgramsOwnUmask own;
    ASSERT_TRUE(open_file_with_default_handler(path.string(), nullptr));
  }
  // The record file was removed first, so only this call is read.
  auto call = recorded_handler_call();
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (std::vector<std::string>{"1", path.string()}));
  EXPECT_EQ(file_bytes(desktop_env().umask), "0027\n");  // the user's, not the program's 077

  // Saving it afterwards keeps a copy in the download folder; file_path follows the last write.
  set_download_dir((fs::path(dir.path) / "dl").string());
  std::string saved = download_ok(ids[0]);
  EXPECT_EQ(file_path(ids[0]), saved);
  EXPECT_TRUE(fs::exists(path));
}

// The desktop's reason reaches the user; the fixed text only stands in when the desktop gives none.
TEST_F(Attachments, OpenFailureKeepsTheDesktopsReason) {
  auto ids = opened(message_with("nohandler", {{"Content-Type: application/x-odd; name=\"data.odd\"\r\n", "odd"}}));
  fs::path data = fs::path(dir.path) / "data";
  struct Case {
    std::string desktop;
    std::string message;
  } cases[] = {
      {"No application is registered as handling this file",
       "Не удалось открыть файл: No application is registered as handling this file"},
      {"", "Не удалось открыть файл: программа для него не нашлась или не запустилась"},
      {" \n", "Не удалось открыть файл: программа для него не нашлась или не запустилась"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    // Each case makes the next open_path fail with this reason; an empty or whitespace-only reason
    // is replaced by the fixed text.
    shell.fail_open_path(c.desktop);
    auto r = attachments_open(*db, *pools, shell, data, ids[0]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ErrorPayload{"INVALID_OP", c.message}));
  }
}

// A cached attachment that the server's copy no longer has fails to parse without writing a file,
// and unknown ids give NOT_FOUND without reaching the shell.
TEST_F(Attachments, GoneFromTheServerOrNeverThere) {
  uint32_t uid = 0;
  auto ids = opened(message_with("gone", {{"Content-Type: application/pdf; name=\"a.pdf\"\r\n", "a"},
                                          {"Content-Type: application/pdf; name=\"b.pdf\"\r\n", "b"}}),
                    &uid);
  set_download_dir((fs::path(dir.path) / "dl").string());
  // The server's copy now has one attachment only (the cached row points at the new copy).
  uint32_t fewer = dovecot().inject(user, "INBOX", message_with("gone2", {{"Content-Type: application/pdf; name=\"a.pdf\"\r\n", "a"}}));
  // Removes any row already holding the new UID, then points the cached message, which still lists
  // both attachments, at the copy that has only a.pdf.
  ASSERT_TRUE(db->with([&](Connection& c) {
    c.prepare("DELETE FROM messages WHERE uid = ?1").bind(1, int64_t{fewer}).run();
    c.prepare("UPDATE messages SET uid = ?1 WHERE id = ?2").bind(1, int64_t{fewer}).bind(2, message_ids[0]).run();
  }));
  EXPECT_EQ(download_ok(ids[0]), (fs::path(dir.path) / "dl" / "a.pdf").string());

  auto logs = testing::capture_logs("info");
  // b.pdf is listed in the cache but absent from the message now on the server.
  auto r = attachments_download(*db, *pools, ids[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PARSE_ERROR");
  EXPECT_EQ(r.error().message, "Не удалось разобрать письмо");
  bool logged = false;
  for (const auto& l : logs->lines()) logged |= l.message.find("Вложение не найдено в письме") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(fs::exists(fs::path(dir.path) / "dl" / "b.pdf"));
  // Cleared so the final check sees only what the opens of missing ids did.
  shell.clear();

  // A large unused id and a negative one both take the not-found path.
  for (int64_t missing : {int64_t{987654}, int64_t{-1}}) {
    auto nf = attachments_download(*db, *pools, missing);
    ASSERT_FALSE(nf);
    EXPECT_EQ(nf.error().code, "NOT_FOUND");
    EXPECT_EQ(nf.error().message, "Письмо не найдено");
    auto open_nf = attachments_open(*db, *pools, shell, fs::path(dir.path) / "data", missing);
    ASSERT_FALSE(open_nf);
    EXPECT_EQ(open_nf.error().code, "NOT_FOUND");
  }
  EXPECT_TRUE(shell.calls().empty());
}

}  // namespace
}  // namespace astel::test
