// The one SQLite connection of the process and the small API every query is written on.
//
// Contract for query code (accounts.cpp, messages.cpp, the engine ...):
// - Reach the connection only under the Database lock, and hold it for one step:
//     Result<int64_t> n = db.with([&](Connection& c) {
//       auto st = c.prepare("SELECT COUNT(*) FROM contacts");
//       st.step();
//       return st.i64(0);
//     });
//   or `auto lock = db.lock(); lock.prepare(sql).bind(1, x).run();` when no Result is wanted.
// - Statement, Connection and the readers throw DbError on any SQLite failure or on a column
//   that does not fit its reader (NULL where required, wrong type, out of range, invalid UTF-8).
//   `with` and `transaction` turn a DbError into AppError::database(text); other exceptions
//   pass through. On every path the statement is finalised, the lock released and an open
//   Transaction rolled back, so the next caller finds a working connection.
// - Read every row into owned values before the lock is released; never hold the lock across
//   network I/O, a wait, or a call that takes the lock again (it is not re-entrant).
// - Statements are prepared per call; there is no statement cache.
// - Texts bound are stored as given: make outside text valid UTF-8 first (util/utf8.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "models/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace astel {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text of the error raised when a statement that must return a row returned none.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL (?1, ?2 ...).
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::string_view bytes);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Runs a statement to its end, ignoring any rows.
  void run();
  // Steps once and fails with kNoRowsText when there is no row (for RETURNING and lookups that must hit).
  void step_row();
  // Makes the statement ready to run again with new values (bindings cleared).
  void reset();

  // Column readers, 0-based; strict, see the contract above.
  int64_t i64(int col) const;
  std::optional<int64_t> opt_i64(int col) const;
  int32_t i32(int col) const;
  std::optional<int32_t> opt_i32(int col) const;
  bool boolean(int col) const;  // INTEGER, non-zero is true
  std::optional<bool> opt_boolean(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::string blob(int col) const;  // BLOB (or TEXT) bytes as they are
  bool is_null(int col) const;

 private:
  [[noreturn]] void fail_sqlite() const;
  [[noreturn]] void fail_column(int col, std::string_view what) const;
  void expect_type(int col, int type, std::string_view wanted) const;
  void check_index(int col) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The connection as seen while its lock is held.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Prepares one statement; text after it other than white space or comments is an error.
  Statement prepare(std::string_view sql);
  // Runs every statement of the text in order.
  void exec(std::string_view sql);
  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // False once SQLite has ended an open transaction on its own (some I/O and memory failures do).
  bool in_transaction() const;
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_;
};

// BEGIN DEFERRED now; ROLLBACK at the end of scope unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();
  Connection& conn() { return conn_; }

 private:
  Connection& conn_;
  bool open_ = true;
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<tl::expected<T, AppError>> : std::true_type {};

class Database {
 public:
  // Holds the lock; is the Connection while it lives.
  class Lock : public Connection {
   public:
    Lock(std::mutex& mu, sqlite3* db) : Connection(db), guard_(mu) {}

   private:
    std::unique_lock<std::mutex> guard_;
  };

  // Opens (creating when missing) and sets up the connection: read-write, URI names, no SQLite
  // mutex, extended result codes, busy time-out 5 s, WAL, foreign keys, and the SQL function
  // unicode_lower(text), the program's own full Unicode lower-casing (to_lower; NULL stays NULL), where
  // SQLite's LOWER folds ASCII letters only. No migration.
  static tl::expected<std::unique_ptr<Database>, std::string> open(const std::filesystem::path& file);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Lock lock() { return Lock(mu_, db_); }

  // Runs fn(Connection&) under the lock. fn may return a value, void or a Result.
  template <typename F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F, Connection&>;
    using Out = std::conditional_t<IsResult<R>::value, R, Result<R>>;
    try {
      Lock l = lock();
      if constexpr (std::is_void_v<R>) {
        fn(static_cast<Connection&>(l));
        return Out{};
      } else {
        return Out(fn(static_cast<Connection&>(l)));
      }
    } catch (const DbError& e) {
      return Out(fail(AppError::database(e.what())));
    }
  }

  // Runs fn(Connection&) in BEGIN DEFERRED ... COMMIT under the lock; any DbError, exception or
  // error Result rolls the whole transaction back.
  template <typename F>
  auto transaction(F&& fn) {
    return with([&](Connection& c) {
      Transaction tx(c);
      using R = std::invoke_result_t<F, Connection&>;
      if constexpr (std::is_void_v<R>) {
        fn(c);
        tx.commit();
      } else if constexpr (IsResult<R>::value) {
        R r = fn(c);
        if (r) tx.commit();
        return r;
      } else {
        R r = fn(c);
        tx.commit();
        return r;
      }
    });
  }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;
};

// Opens data_dir/astel.db, sets it up and brings it to the newest migration, logging each step.
// Returns the first error's text.
tl::expected<std::unique_ptr<Database>, std::string> init_database(const std::filesystem::path& data_dir);

// The schema version a connection stands at: 0 when schema_version does not exist yet.
int64_t read_schema_version(Connection& conn);

}  // namespace astel
