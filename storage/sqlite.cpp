/*
 * Wraps SQLite's C handles in owning objects and turns its result codes into error values. A
 * Statement owns its compiled statement but only borrows the database handle, which it needs to
 * read the message of a failure. A Transaction keeps a pointer to its Connection, so the
 * Connection must stay in place while it lives, and it asks SQLite's autocommit state whether
 * anything is left to roll back. Threads share one Connection through ConnectionLock, whose mutex
 * is held for as long as the LockedConnection it hands out.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <exception>
#include <mutex>

#include "core/json_write.hpp"

namespace korv::sqlite {
namespace {

// Apart from the case of no handle, the code and message come from the connection's latest call,
// not from `rc`. Call it straight after the failure, before a finalize or close, as the callers
// here do.
SqliteError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqliteError{rc, sqlite3_errstr(rc)};
  return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

}  // namespace

// Compares the low byte, so extended variants count too: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool SqliteError::is_busy() const { return primary_code() == SQLITE_BUSY; }
bool SqliteError::is_read_only() const { return primary_code() == SQLITE_READONLY; }
bool SqliteError::is_full() const { return primary_code() == SQLITE_FULL; }

std::string SqliteError::debug(bool pretty) const {
  const std::string code = std::to_string(primary_code());
  const std::string extended = std::to_string(extended_code);
  const std::string text = json::debug_string(message);
  if (pretty) {
    return "SqliteError {\n    code: " + code + ",\n    extended_code: " + extended +
           ",\n    message: " + text + ",\n}";
  }
  return "SqliteError { code: " + code + ", extended_code: " + extended + ", message: " + text +
         " }";
}

// --- Statement ---------------------------------------------------------------

Result<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminating NUL. Only the first statement of `sql`
  // is compiled; with no tail pointer, any text after it is ignored.
  const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error = error_of(connection.handle(), rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  return Statement(connection.handle(), stmt);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalised first, or it would leak; finalising null does
    // nothing, so a moved-from target is fine.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
// it. A view whose data pointer is null binds NULL, not an empty text.
Result<void> Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_blob_unowned(int index, std::span<const std::byte> value) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_STATIC));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Needed before parameters are bound again once the statement has been stepped; the bound values
// themselves survive it. SQLite returns the last step's failure here again, so an error need not
// come from the reset.
Result<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its size because the fetch may convert the value to UTF-8, which
  // changes the byte count. NULL comes back as an empty string; column_optional_text tells the two
  // apart.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

// --- Connection --------------------------------------------------------------

namespace {

// The library's own count of the memory it holds takes a global lock on
// every allocation, which a large write makes millions of; nothing here
// reads the count. It can only be turned off before the library starts.
void start_sqlite() {
  // SQLite refuses this setting once it is initialised, so it has to come before the first open.
  // The results are dropped: a refusal leaves the count on and opening goes ahead.
  static std::once_flag started;
  std::call_once(started, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

}  // namespace

Result<Connection> Connection::open(const std::string& file_name, int flags) {
  start_sqlite();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file_name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // it is null only when SQLite could not allocate one.
    SqliteError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // With close_v2, a connection that still has unfinalised statements stays allocated until the
    // last of them is finalised, so a Statement may be destroyed after its Connection.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Result<void> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Connection::execute(std::string_view sql) {
  // Statement by statement, so that each is finalised before the next runs.
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Compiles one statement and leaves `tail` at the rest: "BEGIN; SELECT 1" runs BEGIN first,
    // then goes on with " SELECT 1". As each is compiled after the earlier ones ran, it can use
    // tables they created. A failure stops the loop without undoing what ran before.
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) {
      SqliteError error = error_of(db_, rc);
      sqlite3_finalize(raw);
      return std::unexpected(std::move(error));
    }
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // whitespace or a comment
    Statement statement(db_, raw);
    if (auto done = statement.run(); !done) return done;
  }
  return {};
}

Result<void> Connection::execute(std::string_view sql,
                                 std::initializer_list<std::string_view> params) {
  auto statement = Statement::prepare(*this, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 1;
  for (std::string_view param : params) {
    if (auto bound = statement->bind_text(index++, param); !bound) return bound;
  }
  return statement->run();
}

Result<std::optional<std::int64_t>> Connection::query_int64(std::string_view sql) {
  auto statement = Statement::prepare(*this, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  // A NULL column reads as 0 here, not as none, unlike in query_text.
  return std::optional<std::int64_t>(statement->column_int64(0));
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto statement = Statement::prepare(*this, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return statement->column_optional_text(0);
}

Result<bool> Connection::table_exists(std::string_view name) {
  // The comparison is case-sensitive, although SQLite itself resolves table names without regard
  // to case.
  auto statement = Statement::prepare(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, name); !bound) return std::unexpected(std::move(bound.error()));
  return statement->step();
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<void> Connection::checkpoint(CheckpointMode mode) {
  const int sqlite_mode = mode == CheckpointMode::Truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
  // The null pointers leave out the frame counts, so a passive checkpoint that had to leave pages
  // behind still reports success.
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", sqlite_mode, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::string Connection::wal_file_name() const {
  const char* database = sqlite3_db_filename(db_, "main");
  if (database == nullptr || *database == '\0') return {};
  // SQLite accepts only its own file name pointer here, as it finds the log's name from it; a copy
  // of the string would not do.
  return sqlite3_filename_wal(database);
}

SqliteError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// --- Transaction -------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  // SQLite refuses BEGIN inside an open transaction, so these do not nest; no Transaction is made
  // then, and the outer one is left open.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

Transaction::~Transaction() {
  // The pointer is null after a commit or a move. SQLite may also have rolled back by itself, for
  // example on a full disk, and autocommit is then on again.
  if (connection_ != nullptr && !connection_->autocommit()) {
    (void)connection_->execute("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  auto committed = connection_->execute("COMMIT");
  // Kept on failure, so that the commit can be tried again or the destructor rolls back. After a
  // success, commit() must not be called again.
  if (committed) connection_ = nullptr;
  return committed;
}

// --- ConnectionLock ----------------------------------------------------------

std::expected<LockedConnection, ConnectionLock::Poisoned> ConnectionLock::lock() {
  std::unique_lock<std::mutex> held(mutex_);
  // Checked under the mutex: the flag is set while the mutex is still held, so a thread that was
  // waiting sees it.
  if (poisoned_.load()) return std::unexpected(Poisoned{});  // released on return
  return LockedConnection(*this, std::move(held));
}

// Remembers how many exceptions were already in flight, so that a lock taken by cleanup code
// during unwinding does not poison: 1 at the start and 1 at the end is normal, 0 and then 1 is a
// failure.
LockedConnection::LockedConnection(ConnectionLock& owner, std::unique_lock<std::mutex> held)
    : owner_(&owner), held_(std::move(held)), exceptions_at_lock_(std::uncaught_exceptions()) {}

LockedConnection::LockedConnection(LockedConnection&& other) noexcept
    : owner_(other.owner_),
      held_(std::move(other.held_)),
      exceptions_at_lock_(other.exceptions_at_lock_) {}

LockedConnection::~LockedConnection() {
  // A moved-from object no longer owns the mutex and must not judge the operation. For the owner,
  // `held_` is released after this body, so the flag is set first.
  if (!held_.owns_lock()) return;
  // Released by unwinding: the operation may have left the connection half-way.
  if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true);
}

}  // namespace korv::sqlite
