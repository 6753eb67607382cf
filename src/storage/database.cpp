/*
 * Wraps SQLite for the rest of the program. Statement owns one prepared statement, binds
 * parameters and reads columns with strict type checks, throwing DbError on any failure.
 * Connection prepares single statements or runs scripts, and Transaction rolls back unless
 * commit() is reached. Database::open sets up a handle with WAL, foreign keys and the
 * unicode_lower function, and init_database then creates the file privately and applies the
 * pending migrations in order, each in its own transaction.
 */
#include "storage/database.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>
#include <utf8.h>

#include "storage/migrations.h"
#include "util/log.h"
#include "util/private_files.h"
#include "util/text.h"
#include "util/try.h"

namespace astel {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // SQLITE_NULL and any unknown code both read as "Null".
    default: return "Null";
  }
}

// A null handle means sqlite3_open_v2 could not even allocate one.
std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// unicode_lower(text), so that a stored text compares with a query in the form the program gives it.
void unicode_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL in gives NULL out, so COALESCE and NULL comparisons behave as with the raw column.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // The byte count is read after sqlite3_value_text, so it measures the text as converted to
  // UTF-8.
  const int size = sqlite3_value_bytes(argv[0]);
  // A null pointer for a non-NULL value means SQLite could not allocate the text.
  if (text == nullptr) return sqlite3_result_error_nomem(ctx);
  try {
    const std::string lower = to_lower(std::string_view(text, static_cast<size_t>(size)));
    // SQLITE_TRANSIENT makes SQLite copy the result before the local string is destroyed.
    sqlite3_result_text64(ctx, lower.data(), lower.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // The moved-from object no longer owns the statement, so only one destructor finalizes it.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The message is the connection's most recent error text.
void Statement::fail_sqlite() const { throw DbError(errmsg(db_)); }

void Statement::fail_column(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  throw DbError(fmt::format("column {} ({}): {}", col, name ? name : "?", what));
}

void Statement::check_index(int col) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    throw DbError(fmt::format("column index out of range: {}", col));
  }
}

void Statement::expect_type(int col, int type, std::string_view wanted) const {
  check_index(col);
  int got = sqlite3_column_type(stmt_, col);
  // No type conversion is allowed: a number stored as text fails an i64() read instead of being
  // converted.
  if (got != type) fail_column(col, fmt::format("expected {}, found {}", wanted, type_name(got)));
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail_sqlite();
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail_sqlite();
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT copies the text, so the view may end before the statement runs.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    fail_sqlite();
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    fail_sqlite();
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than ROW or DONE throws, so step() never returns false on an error.
  fail_sqlite();
}

void Statement::run() {
  // Any rows produced are stepped through and discarded.
  while (step()) {
  }
}

void Statement::step_row() {
  // For queries that must produce a row; no row throws with kNoRowsText as its message.
  if (!step()) throw DbError(std::string(kNoRowsText));
}

void Statement::reset() {
  // The code returned repeats the last step's failure, which was reported already.
  sqlite3_reset(stmt_);
  // Clearing sets every parameter to NULL, so one not bound again reads as NULL, not as its
  // previous value.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const {
  check_index(col);
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

int64_t Statement::i64(int col) const {
  expect_type(col, SQLITE_INTEGER, "Integer");
  return sqlite3_column_int64(stmt_, col);
}

std::optional<int64_t> Statement::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

int32_t Statement::i32(int col) const {
  int64_t v = i64(col);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    // Example: a stored 3000000000 is above the int32 maximum of 2147483647 and throws instead of
    // wrapping.
    fail_column(col, fmt::format("integer {} out of range", v));
  }
  return static_cast<int32_t>(v);
}

std::optional<int32_t> Statement::opt_i32(int col) const {
  if (is_null(col)) return std::nullopt;
  return i32(col);
}

// Any non-zero integer is true; a non-integer value throws.
bool Statement::boolean(int col) const { return i64(col) != 0; }

std::optional<bool> Statement::opt_boolean(int col) const {
  if (is_null(col)) return std::nullopt;
  return boolean(col);
}

std::string Statement::text(int col) const {
  expect_type(col, SQLITE_TEXT, "Text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // A null pointer is read as an empty string.
  std::string s(p ? p : "", p ? static_cast<size_t>(n) : 0);
  // Text that is not valid UTF-8 throws instead of reaching callers.
  if (!utf8::is_valid(s.begin(), s.end())) fail_column(col, "invalid UTF-8 text");
  return s;
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::string Statement::blob(int col) const {
  check_index(col);
  int got = sqlite3_column_type(stmt_, col);
  // Text is accepted too and returned as its raw bytes.
  if (got != SQLITE_BLOB && got != SQLITE_TEXT) {
    fail_column(col, fmt::format("expected Blob, found {}", type_name(got)));
  }
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(static_cast<const char*>(p ? p : ""), p ? static_cast<size_t>(n) : 0);
}

// ---- Connection ----

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) throw DbError(errmsg(db_));
  // Text holding only white space or comments prepares to no statement.
  if (!stmt) throw DbError("empty SQL statement");
  // The statement is owned from here, so the throws below still finalize it.
  Statement st(db_, stmt);
  // A second statement in the text would silently never run.
  const char* end = sql.data() + sql.size();
  if (tail && tail < end) {
    sqlite3_stmt* rest = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &rest, nullptr);
    if (rest) sqlite3_finalize(rest);
    // "SELECT 1; SELECT 2" is refused, while trailing white space or comments after the first
    // statement prepare to nothing and pass.
    if (rc != SQLITE_OK || rest) throw DbError("multiple statements provided");
  }
  return st;
}

void Connection::exec(std::string_view sql) {
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK) {
      throw DbError(errmsg(db_));
    }
    // Each statement runs before the next is prepared, so later ones can see what earlier ones
    // created.
    p = tail ? tail : end;
    if (!stmt) continue;  // only white space or comments left
    Statement st(db_, stmt);
    st.run();
  }
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite is in autocommit mode only when no transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.exec("BEGIN DEFERRED"); }

// The destructor rolls back whenever commit() has not completed, including when COMMIT itself
// threw.
Transaction::~Transaction() {
  // SQLite may already have rolled back on its own; then there is nothing left to undo.
  if (open_ && !sqlite3_get_autocommit(conn_.handle())) {
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // open_ is cleared only after COMMIT succeeds.
  open_ = false;
}

// ---- Database ----

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

tl::expected<std::unique_ptr<Database>, std::string> Database::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // With NOMUTEX SQLite takes no lock of its own on this connection, so callers must not use it
  // from two threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Owned from here so every failure below closes it.
  std::unique_ptr<Database> db(new Database(raw));
  if (rc != SQLITE_OK) return tl::unexpected(errmsg(raw));
  sqlite3_extended_result_codes(raw, 1);
  // A locked database is retried for up to 5000 ms before SQLITE_BUSY is reported.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return tl::unexpected(errmsg(raw));
  // SQLITE_DETERMINISTIC lets SQLite reuse the result for equal input, and SQLITE_INNOCUOUS allows
  // the function inside schema definitions.
  if (sqlite3_create_function_v2(raw, "unicode_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, unicode_lower, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return tl::unexpected(errmsg(raw));
  }
  try {
    Connection c(raw);
    c.exec("PRAGMA journal_mode = WAL");
    // Foreign keys are a per-connection setting, off by default in SQLite; the schema's cascades
    // depend on them.
    c.exec("PRAGMA foreign_keys = ON");
  } catch (const DbError& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return db;
}

int64_t read_schema_version(Connection& conn) {
  // Only a missing table means a new database; any other failure must not re-run old migrations.
  auto exists = conn.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'");
  exists.step_row();
  // A new database has no schema_version table and gets version 0, so every migration runs.
  if (exists.i64(0) == 0) return 0;
  // An empty table also reads as version 0.
  auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  st.step_row();
  return st.i64(0);
}

tl::expected<std::unique_ptr<Database>, std::string> init_database(const std::filesystem::path& data_dir) {
  auto& log = log::module("astel_lib::storage::db");
  std::filesystem::path path = data_dir / "astel.db";
  log.info("Инициализация БД: {}", path.string());

  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected(ec.message());
  }

  // The cached mail is the user's alone; SQLite gives -wal and -shm the database file's mode. A path
  // that cannot be made private (a folder named astel.db) fails below with SQLite's own text.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)make_private_file(path.string() + suffix, *suffix == '\0');
  // ASTEL_TRY returns the open error to the caller at once.
  std::unique_ptr<Database> db = ASTEL_TRY(Database::open(path));

  try {
    auto lock = db->lock();
    int64_t current = read_schema_version(lock);
    auto list = migrations();
    for (size_t i = 0; i < list.size(); ++i) {
      // Migrations are numbered by list position from 1: with current version 2 and four
      // migrations, only versions 3 and 4 run.
      int64_t version = static_cast<int64_t>(i) + 1;
      if (version <= current) continue;
      log.info("Применяем миграцию: {} (версия {})", list[i].name, version);
      // The migration and its version row commit together, so a failed migration is neither
      // applied nor recorded and runs again next start.
      Transaction tx(lock);
      lock.exec(list[i].sql);
      lock.prepare("INSERT INTO schema_version (version, applied_at) VALUES (?1, strftime('%s','now'))")
          .bind(1, version)
          .run();
      tx.commit();
    }
  } catch (const DbError& e) {
    // The loop stops at the first failure, after the destructor rolled back its transaction;
    // migrations committed before it stay applied.
    return tl::unexpected(std::string(e.what()));
  }

  log.info("БД инициализирована успешно");
  return db;
}

}  // namespace astel
