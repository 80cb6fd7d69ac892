#pragma once

// A thin layer over SQLite: one connection, statements that live only as long
// as the operation that prepared them, typed binds and columns, and an error
// value that keeps SQLite's extended result code and message.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace korv::sqlite {

// A failure reported by SQLite, with the message read at the moment of the
// failure (a later rollback would overwrite the connection's message).
struct SqliteError {
  int extended_code = 0;
  std::string message;

  int primary_code() const { return extended_code & 0xff; }
  bool is_busy() const;
  bool is_read_only() const;
  bool is_full() const;

  std::string display() const { return message; }
  // SqliteError { code: 5, extended_code: 5, message: "database is locked" }
  std::string debug(bool pretty = false) const;
};

template <class T>
using Result = std::expected<T, SqliteError>;

class Connection;

// A prepared statement; finalised when it goes out of scope. Bind indexes
// count from 1, column indexes from 0, as in SQLite.
class Statement {
 public:
  static Result<Statement> prepare(Connection& connection, std::string_view sql);

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const std::byte> value);
  // As bind_blob without SQLite's own copy: the bytes must stay alive and
  // unchanged until the statement is stepped for the last time with them
  // (a hot insert loop rebinding every parameter before each step).
  Result<void> bind_blob_unowned(int index, std::span<const std::byte> value);

  // True while a row is available, false once the statement is done.
  Result<bool> step();
  // Steps to the end, discarding any rows.
  Result<void> run();
  Result<void> reset();

  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  // Checked reads by the stored value's own type (storage/sqlite_columns.cpp).
  enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
  ColumnType column_type(int index) const;
  std::span<const std::byte> column_blob(int index) const;
  std::string column_name(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One database connection; closed when it goes out of scope.
class Connection {
 public:
  // `flags` are SQLite's open flags; `file_name` is passed to SQLite unchanged.
  // Extended result codes are switched on.
  static Result<Connection> open(const std::string& file_name, int flags);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<void> set_busy_timeout(int milliseconds);
  // Runs every statement of `sql` in order, discarding rows.
  Result<void> execute(std::string_view sql);
  // Runs one statement binding `params` as texts, discarding rows.
  Result<void> execute(std::string_view sql, std::initializer_list<std::string_view> params);
  // The first column of the first row as an integer; none when no row.
  Result<std::optional<std::int64_t>> query_int64(std::string_view sql);
  // The first column of the first row as text (NULL gives none); none when no row.
  Result<std::optional<std::string>> query_text(std::string_view sql);
  // Whether sqlite_master lists a table (or virtual table) of that name.
  Result<bool> table_exists(std::string_view name);

  bool autocommit() const;
  std::int64_t changes() const;
  sqlite3* handle() { return db_; }

  // Copies the write-ahead log into the main database. Passive leaves any
  // page a reader still needs; Truncate waits for readers (the busy timeout)
  // and empties the log file.
  enum class CheckpointMode { Passive, Truncate };
  Result<void> checkpoint(CheckpointMode mode);
  // The main database's write-ahead log; empty for an in-memory database.
  std::string wal_file_name() const;

  // The connection's current error, for failures reported through a result code.
  SqliteError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A writing transaction on a connection: "BEGIN IMMEDIATE" when made, "COMMIT"
// on commit(); when dropped while a transaction is still open (an early return
// or a refused COMMIT) it rolls back, ignoring a failure of the rollback. The
// write lock is taken at the start, where a busy database is waited for: a
// deferred transaction that has read before it writes fails at once instead.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

class LockedConnection;

// The connection behind a mutual-exclusion lock that becomes poisoned when an
// operation unwinds by an exception while holding it; once poisoned every
// later lock() fails, so no one works on a connection left half-way.
class ConnectionLock {
 public:
  explicit ConnectionLock(Connection connection) : connection_(std::move(connection)) {}

  struct Poisoned {
    std::string display() const { return "poisoned lock: another task failed inside"; }
  };

  std::expected<LockedConnection, Poisoned> lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  friend class LockedConnection;
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;
  Connection connection_;
};

// Access to the connection while the lock is held.
class LockedConnection {
 public:
  LockedConnection(LockedConnection&& other) noexcept;
  LockedConnection& operator=(LockedConnection&&) = delete;
  LockedConnection(const LockedConnection&) = delete;
  LockedConnection& operator=(const LockedConnection&) = delete;
  ~LockedConnection();

  Connection& connection() { return owner_->connection_; }
  Connection* operator->() { return &owner_->connection_; }
  Connection& operator*() { return owner_->connection_; }

 private:
  friend class ConnectionLock;
  LockedConnection(ConnectionLock& owner, std::unique_lock<std::mutex> held);

  ConnectionLock* owner_;
  std::unique_lock<std::mutex> held_;
  int exceptions_at_lock_;
};

}  // namespace korv::sqlite
