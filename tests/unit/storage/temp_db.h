// A database in a fresh temporary folder, removed afterwards, and an account to hang cached mail on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "storage/accounts.h"
#include "storage/database.h"
#include "storage/migrations.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace astel::test {

// Collects log messages (text only) while it lives.
struct LogCapture {
  std::ostringstream out;
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%v");
    log::set_sink(sink);
  }
  ~LogCapture() { log::set_sink(std::make_shared<spdlog::sinks::null_sink_mt>()); }
  std::string text() const { return out.str(); }
};

// Counts the transactions the database commits while it lives (read-only ones are not commits).
class CommitCounter {
 public:
  explicit CommitCounter(Database& db) : db_(db) { sqlite3_commit_hook(db_.lock().handle(), count, &commits_); }
  ~CommitCounter() { sqlite3_commit_hook(db_.lock().handle(), nullptr, nullptr); }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;
  int commits() const { return commits_; }

 private:
  static int count(void* n) {
    ++*static_cast<int*>(n);
    return 0;
  }
  Database& db_;
  int commits_ = 0;
};

inline std::unique_ptr<Database> fresh_db(const TempDir& dir) {
  auto db = init_database(dir.path);
  if (!db) ADD_FAILURE() << db.error();
  return db ? std::move(*db) : nullptr;
}

// Runs the migrations after `from` up to `to` as an older program did, recording each.
inline void apply_migrations(Database& db, int from, int to) {
  auto l = db.lock();
  auto list = migrations();
  for (int i = from; i < to; ++i) {
    l.exec(list[i].sql);
    l.prepare("INSERT INTO schema_version (version, applied_at) VALUES (?1, 0)").bind(1, i + 1).run();
  }
}

// Builds a database that stopped at `version`, as an older program left it.
inline void build_at_version(const std::filesystem::path& dir, int version) {
  auto db = Database::open(dir / "astel.db");
  ASSERT_TRUE(db) << db.error();
  apply_migrations(**db, 0, version);
}

// A database that stopped at `version` and holds the rows of `old_rows` (SQL), brought up to date by
// init_database; null, failing the test, when that fails.
inline std::unique_ptr<Database> upgraded_from(const std::filesystem::path& dir, int version,
                                               std::string_view old_rows) {
  build_at_version(dir, version);
  {
    auto old = Database::open(dir / "astel.db");
    if (!old) ADD_FAILURE() << old.error();
    if (!old) return nullptr;
    (*old)->lock().exec(old_rows);
  }
  auto db = init_database(dir);
  if (!db) ADD_FAILURE() << db.error();
  return db ? std::move(*db) : nullptr;
}

// A database that stopped at `version` and holds the rows of `old_rows` (SQL), then brought to
// `target` alone, as the program of that version left it; null, failing the test, when it cannot be
// opened.
inline std::unique_ptr<Database> migrated_to(const std::filesystem::path& dir, int version, std::string_view old_rows,
                                             int target) {
  build_at_version(dir, version);
  auto db = Database::open(dir / "astel.db");
  if (!db) ADD_FAILURE() << db.error();
  if (!db) return nullptr;
  (*db)->lock().exec(old_rows);
  apply_migrations(**db, version, target);
  return std::move(*db);
}

// A password account with only its address: the row that folders, messages and queued changes
// point at. Throws when it cannot be stored, which fails the test.
inline int64_t add_account(Database& db, const std::string& email) {
  Account a;
  a.email = email;
  a.provider = "custom";
  a.auth_type = "password";
  a.created_at = 1;
  return insert_account(db, a).value();
}

}  // namespace astel::test
