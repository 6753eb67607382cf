// The vCard files the user picks: an export that fails midway keeps the earlier file, an import
// reads only a regular file of sensible size.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../storage/temp_db.h"
#include "commands/contacts_vcf.h"
#include "peers/peer_util.h"
#include "storage/contacts.h"
#include "support/fake_shell.h"
#include "support/narrowed_umask.h"

namespace astel {
namespace {

namespace fs = std::filesystem;

// Runs once at static initialization, before any test body; the bool is held only so that the call
// happens.
[[maybe_unused]] const bool kept = test::keep_user_umask_027();

class VcardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_db(dir);
    ASSERT_TRUE(db);
  }
  // Scripts the file dialog to answer Picked with this path; each export and import below is
  // preceded by its own call.
  void pick(const std::string& path) { shell.script_dialog({DialogAnswer::Kind::Picked, path, ""}); }
  // Lists the bare names in the folder holding file, so a test can see that nothing but the target
  // is left there after an export.
  std::vector<std::string> entries_beside(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file.parent_path())) out.push_back(e.path().filename().string());
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  testing::FakeShell shell;
};

TEST_F(VcardFiles, ExportThatFailsMidwayKeepsTheEarlierFile) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(upsert_manual_contact(*db, "person" + std::to_string(i) + "@example.test", "Имя Фамилия", std::nullopt, 1));
  }
  fs::path target = fs::path(dir.path) / "out" / "book.vcf";
  fs::create_directories(target.parent_path());
  test::write_file(target.string(), "EARLIER EXPORT");

  // A file size limit well below the export: the write fails partway, as on a full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored because by default a write past RLIMIT_FSIZE ends the process; with the
  // signal ignored, the write fails instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, to 1024 bytes; sixty contacts make an export larger than that, as
  // the later size check confirms.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  pick(target.string());
  auto failed = contacts_export_vcf(*db, &shell);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the handler were put back before this first ASSERT, since a failing ASSERT
  // returns from the test and would leave them in force for the rest of the run.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "IO_ERROR");
  // The failed export leaves the earlier file's contents untouched.
  EXPECT_EQ(test::read_file(target.string()), "EARLIER EXPORT");
  EXPECT_EQ(entries_beside(target), std::vector<std::string>{"book.vcf"});  // no half-written file left

  pick(target.string());
  // The program's own umask is in force only for this one call, its guard scoped to the lambda.
  auto written = [&] {
    test::ProgramsOwnUmask own;
    return contacts_export_vcf(*db, &shell);
  }();
  ASSERT_TRUE(written) << written.error().message;
  // The success value is an optional path, expected to be the one picked.
  EXPECT_EQ(written->value_or(""), target.string());
  std::string text = test::read_file(target.string());
  // rfind from position 0 matches only at the start, so this checks the file begins with
  // BEGIN:VCARD.
  EXPECT_EQ(text.rfind("BEGIN:VCARD", 0), 0u);
  EXPECT_GT(text.size(), 1024u);
  EXPECT_EQ(entries_beside(target), std::vector<std::string>{"book.vcf"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // where the user chose: their umask's mode, not the program's
}

TEST_F(VcardFiles, ImportReadsOnlyARegularFileOfSensibleSize) {
  // Three of the paths are not a regular file of allowed size: a directory, a FIFO, and a file one
  // byte over kMaxVcardImportBytes; a fourth does not exist.
  fs::path folder = fs::path(dir.path) / "folder.vcf";
  fs::create_directories(folder);
  fs::path fifo = fs::path(dir.path) / "pipe.vcf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer for ever
  fs::path huge = fs::path(dir.path) / "huge.vcf";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxVcardImportBytes) + 1), 0);  // sparse: costs no disk
    ::close(fd);
  }
  fs::path good = fs::path(dir.path) / "good.vcf";
  test::write_file(good.string(), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL:ann@example.test\r\nEND:VCARD\r\n");

  struct Case {
    fs::path path;
    std::string code;
    std::string message;
  } cases[] = {
      {folder, "INVALID", "Можно импортировать только обычный файл: " + folder.string()},
      {fifo, "INVALID", "Можно импортировать только обычный файл: " + fifo.string()},
      {huge, "INVALID", "Файл больше 64 МБ, это не адресная книга: " + huge.string()},
      {fs::path(dir.path) / "gone.vcf", "IO_ERROR", "Ошибка файловой системы"},
  };
  // Each refused path gives INVALID with a message naming it, except the missing file, which gives
  // IO_ERROR with a generic message; SCOPED_TRACE tags any failure with the path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    pick(c.path.string());
    auto r = contacts_import_vcf(*db, &shell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ErrorPayload{c.code, c.message}));
  }
  // None of the refused imports added a contact.
  EXPECT_TRUE(list_contacts(*db)->empty());

  pick(good.string());
  auto saved = contacts_import_vcf(*db, &shell);
  ASSERT_TRUE(saved) << saved.error().message;
  // The one card in good.vcf counts as one saved contact.
  EXPECT_EQ(*saved, 1u);
}

}  // namespace
}  // namespace astel
