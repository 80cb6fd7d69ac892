#include "storage/project_store.hpp"

#include <sqlite3.h>

#include <system_error>

#include "core/config.hpp"
#include "core/utf8.hpp"
#include "storage/project_config.hpp"
#include "storage/schema.hpp"

namespace korv {
namespace {

// Why a database path cannot be handed to SQLite.
struct InvalidPathError {
  std::string message;

  std::string display() const { return message; }
  std::string debug(bool /*pretty*/ = false) const { return "InvalidPath(" + message + ")"; }
};

// Checked before any folder is made: the system call would stop at a NUL and
// create a folder the user did not name.
std::expected<void, CoreError> check_path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.find('\0') != std::string::npos) {
    return std::unexpected(CoreError::storage(InvalidPathError{"path contains a NUL byte"}));
  }
  // The message carries a lossy copy of the path, so the error text itself stays valid UTF-8.
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(
        CoreError::storage(InvalidPathError{"path is not valid UTF-8: " + utf8_lossy(bytes)}));
  }
  return {};
}

// The bytes that database_uri leaves as they are. The slash is among them, since it has to go on
// separating folders.
bool is_uri_safe(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
         byte == '~' || byte == '/';
}

std::expected<sqlite::Connection, CoreError> open_connection(const std::filesystem::path& dir) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(dir / kDatabaseFileName, error);
  if (error) return std::unexpected(CoreError::io(OsError::from(error)));
  auto connection =
      or_storage_error(sqlite::Connection::open(database_uri(absolute), kProjectOpenFlags));
  if (!connection) return connection;
  if (auto timeout = or_storage_error(connection->set_busy_timeout(kBusyTimeoutMs)); !timeout) {
    return std::unexpected(std::move(timeout.error()));
  }
  if (auto pragmas = apply_connection_pragmas(*connection); !pragmas) {
    return std::unexpected(std::move(pragmas.error()));
  }
  return connection;
}

}  // namespace

// Percent-encodes byte by byte: "/a b#1" becomes "file:/a%20b%231". Left bare, a '?' or '#' would
// end the path in a SQLite URI, and a '%' would start an escape. A character of several UTF-8
// bytes becomes several escapes.
std::string database_uri(const std::filesystem::path& database_path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : database_path.native()) {
    // Plain char may be signed; a byte above 0x7F would then shift to a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (is_uri_safe(byte)) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return uri;
}

// Apart from the WAL mode, which the database file remembers, these settings last only as long as
// the connection, so each new one needs them. Call it outside a transaction, where SQLite would
// ignore the foreign_keys switch. The map size is 256 MiB.
std::expected<void, CoreError> apply_connection_pragmas(sqlite::Connection& connection) {
  // journal_mode answers with the mode in force; whatever it is, the open goes on.
  return or_storage_error(connection.execute(
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA mmap_size = 268435456;"
      "PRAGMA temp_store = MEMORY;"
      "PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimitBytes) + ";"));
}

// Moves WAL pages into the database after a write. A passive checkpoint does what it can without
// waiting for readers; above the size limit a truncating one is tried, which also empties the
// file. A failed checkpoint is dropped because the committed data remains readable in the WAL.
void fold_wal_after_write(sqlite::Connection& connection) {
  std::error_code error;
  const std::uintmax_t wal_bytes = std::filesystem::file_size(connection.wal_file_name(), error);
  // The error has to be tested first: on failure, as with no WAL file, file_size returns the
  // largest possible value, which would pass for an oversized log.
  const bool oversized = !error && wal_bytes > static_cast<std::uintmax_t>(kWalSizeLimitBytes);
  using Mode = sqlite::Connection::CheckpointMode;
  (void)connection.checkpoint(oversized ? Mode::Truncate : Mode::Passive);
}

// The lock lives on the heap, so its address stays put when the store is moved, as it is on the
// way out of open.
ProjectStore::ProjectStore(std::filesystem::path dir, sqlite::Connection connection)
    : dir_(std::move(dir)), lock_(std::make_unique<sqlite::ConnectionLock>(std::move(connection))) {}

std::expected<ProjectStore, CoreError> ProjectStore::open(const std::filesystem::path& dir) {
  // Built before anything else, so a failure here leaves no folder or database behind.
  auto defaults = AppConfig::defaults();
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  if (auto checked = check_path_text(dir / kDatabaseFileName); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(CoreError::io(OsError::from(error)));

  auto connection = open_connection(dir);
  if (!connection) return std::unexpected(std::move(connection.error()));
  ProjectStore store(dir, std::move(*connection));
  if (auto migrated = migrate_schema(store); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  if (auto snapshot = ensure_config_snapshot(store, *defaults); !snapshot) {
    return std::unexpected(std::move(snapshot.error()));
  }
  return store;
}

// The returned object is the hold on the connection: callers keep it alive for as long as they use
// the connection or a statement prepared on it.
std::expected<sqlite::LockedConnection, CoreError> ProjectStore::lock_connection() const {
  auto locked = lock_->lock();
  if (!locked) {
    return std::unexpected(
        CoreError::invalid_input("connection mutex poisoned: " + locked.error().display()));
  }
  return std::move(*locked);
}

// Copies the whole database into `path`, replacing what a database there held. The lock is kept
// throughout, so no write through this store falls into the middle of the copy.
std::expected<void, CoreError> ProjectStore::snapshot_to(const std::filesystem::path& path) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto copy = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!copy) return std::unexpected(CoreError::storage(std::move(copy.error())));
  sqlite3_backup* backup = sqlite3_backup_init(copy->handle(), "main", locked->connection().handle(), "main");
  if (backup == nullptr) return std::unexpected(CoreError::storage(copy->last_error()));
  // -1 asks for all pages in one step, which then answers SQLITE_DONE rather than SQLITE_OK.
  const int stepped = sqlite3_backup_step(backup, -1);
  // Called even after a failed step because it frees the backup object; the error is then read
  // from the destination connection, where SQLite leaves it.
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) return std::unexpected(CoreError::storage(copy->last_error()));
  return {};
}

std::expected<std::int32_t, CoreError> ProjectStore::schema_version() const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(std::move(locked.error()));
  return read_schema_version(locked->connection());
}

std::expected<std::optional<std::string>, CoreError> ProjectStore::get_meta(
    std::string_view key) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto statement = sqlite::Statement::prepare(locked->connection(),
                                              "SELECT value FROM project_meta WHERE key = ?");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  if (auto bound = statement->bind_text(1, key); !bound) {
    return std::unexpected(storage_error(std::move(bound.error())));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  // A missing key is an answer, not an error; ensure_config_snapshot relies on the difference to
  // decide whether to write.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

// Overwrites the value of an existing key without notice, so a caller that must not replace one
// has to ask get_meta first.
std::expected<void, CoreError> ProjectStore::set_meta(std::string_view key,
                                                      std::string_view value) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(std::move(locked.error()));
  return or_storage_error(locked->connection().execute(
      "INSERT OR REPLACE INTO project_meta (key, value) VALUES (?, ?)", {key, value}));
}

}  // namespace korv
