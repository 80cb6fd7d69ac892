/*
 * Runs the project store against real database files in temporary folders: how a path becomes a
 * database URI, how the connection lock fails after an exception, how meta texts and transactions
 * behave, and how the configuration is read back from its meta key. Tests that need bare SQL take
 * the guard from lock_connection and work on its connection. The store's own calls go through the
 * same lock, so a guard has to leave scope before the test calls the store again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/config.hpp"
#include "storage/project_config.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/store_testing.hpp"

namespace korv {
namespace {

using testing::open_ok;
using testing::query_int;
using testing::TempDir;

// Restores the working folder when the test ends.
class WorkingFolder {
 public:
  // The old folder is read in the initializer list, before the body changes it, so the destructor
  // can go back to it.
  explicit WorkingFolder(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(DatabaseUri, EncodesEverythingButUnreservedAndSlash) {
  EXPECT_EQ(database_uri("/p/a-b.c_d~e/project.db"), "file:/p/a-b.c_d~e/project.db");
  // Left bare, ? or # would end the path part of the URI, and mode=memory would reach SQLite as a
  // parameter. The percent sign is encoded as well: z% becomes z%25.
  EXPECT_EQ(database_uri("/t/file:x?mode=memory&vfs=y#z%/project.db"),
            "file:/t/file%3Ax%3Fmode%3Dmemory%26vfs%3Dy%23z%25/project.db");
  // Encoding goes byte by byte and does not need valid UTF-8: the two bytes C3 BC give %C3%BC, and
  // a lone FF gives %FF.
  EXPECT_EQ(database_uri("/t/\xC3\xBC \xFF/p"), "file:/t/%C3%BC%20%FF/p");
}

TEST(UriSafety, FolderNamesThatLookLikeUris) {
  for (std::string_view name : {"file:x?mode=memory", "a?b#c%d", "with space", "\xC3\xBCn\xC3\xAF"}) {
    SCOPED_TRACE(std::string(name));
    TempDir temp;
    // Declared after temp and so destroyed before it: the process leaves the folder before TempDir
    // goes.
    WorkingFolder in_temp(temp.path());
    // An absolute path starts with a slash and cannot look like a URI, so the file: name is given
    // relative to the working folder.
    const bool relative = name.starts_with("file:");
    const std::filesystem::path given = relative ? std::filesystem::path(name) : temp / name;
    {
      // The inner scope closes this store, so the text checked at the end comes from the file and
      // not from an open connection.
      ProjectStore store = open_ok(given);
      EXPECT_EQ(store.dir(), given);
      store.set_meta("ui_dialog_memory", "remembered").value();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(temp / name / "project.db"));
    // The named folder itself is the one entry allowed. A name cut at ? or # would leave a second
    // one here.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "something was created beside the named folder";
    ProjectStore reopened = open_ok(given);
    EXPECT_EQ(*reopened.get_meta("ui_dialog_memory"), "remembered");
  }
}

TEST(ConnectionLock, ThrowingOperationPoisonsEveryLaterOperation) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  {
    // An early return is no abnormal end.
    auto guard = store.lock_connection();
    ASSERT_TRUE(guard.has_value());
  }
  ASSERT_TRUE(store.get_meta("schema_version").has_value());
  try {
    auto guard = store.lock_connection();
    // The guard is destroyed while the exception unwinds the stack, which is what sets this block
    // apart from the plain scope exit above.
    throw std::runtime_error("failure inside an operation");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned =
      "invalid input: connection mutex poisoned: poisoned lock: another task failed inside";
  // The second round shows that reporting the error does not clear it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto meta = store.get_meta("schema_version");
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().display(), poisoned);
    EXPECT_TRUE(meta.error().is<CoreError::InvalidInput>());
    EXPECT_EQ(store.set_meta("k", "v").error().display(), poisoned);
    EXPECT_EQ(store.schema_version().error().display(), poisoned);
    EXPECT_EQ(store.lock_connection().error().display(), poisoned);
  }
}

TEST(Meta, AbsentReplacedAndOpaqueTexts) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  EXPECT_EQ(*store.get_meta("ui_dialog_memory"), std::nullopt);
  store.set_meta("ui_dialog_memory", "").value();
  // An empty text is a stored value: the optional holds "", where the absent key gave nullopt.
  EXPECT_EQ(*store.get_meta("ui_dialog_memory"), std::optional<std::string>(""));
  const std::string text = "{\"path\":\"C:\\\\d \\\"q\\\"\"}\nline two\r\n\xC3\xBC\xE2\x82\xAC 'single'";
  store.set_meta("ui_dialog_memory", text).value();
  EXPECT_EQ(*store.get_meta("ui_dialog_memory"), text);
  store.set_meta("ui_dialog_memory", "second").value();
  EXPECT_EQ(*store.get_meta("ui_dialog_memory"), "second");
}

// A test operation on the locked connection: two INSERTs in one transaction.
std::expected<void, sqlite::SqliteError> insert_two(sqlite::Connection& connection,
                                                    std::string_view table) {
  // Both early returns below destroy the transaction without a commit, and the tests expect that
  // to roll it back.
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  for (int value : {1, 2}) {
    auto inserted = connection.execute("INSERT INTO " + std::string(table) + " VALUES (" +
                                       std::to_string(value) + ")");
    if (!inserted) return inserted;
  }
  return transaction->commit();
}

TEST(Transactions, FailedSecondInsertLeavesNoRows) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  auto locked = *store.lock_connection();
  auto& connection = locked.connection();
  // ABORT undoes just the failing statement. Row 1 would stay in the table if the transaction
  // around it were not rolled back.
  testing::raw_execute(connection,
                       "CREATE TEMP TABLE t (x INTEGER);"
                       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON t WHEN NEW.x = 2 "
                       "BEGIN SELECT RAISE(ABORT, 'second insert refused'); END;");
  auto result = insert_two(connection, "t");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "second insert refused");
  EXPECT_TRUE(connection.autocommit());
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM t"), 0);
}

TEST(Transactions, CommitRefusedByDeferredForeignKeyIsRolledBack) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  auto locked = *store.lock_connection();
  auto& connection = locked.connection();
  // A deferred key is checked at COMMIT, so both INSERTs succeed and the commit fails. SQLite
  // keeps the transaction open after such a failure, hence the autocommit check below.
  testing::raw_execute(connection,
                       "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TEMP TABLE child (parent_id INTEGER REFERENCES parent(id) "
                       "DEFERRABLE INITIALLY DEFERRED);");
  auto result = insert_two(connection, "child");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "FOREIGN KEY constraint failed");
  EXPECT_TRUE(connection.autocommit());
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM child"), 0);
}

TEST(Transactions, CommittedRowsStay) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  auto locked = *store.lock_connection();
  testing::raw_execute(locked.connection(), "CREATE TEMP TABLE t (x INTEGER)");
  ASSERT_TRUE(insert_two(locked.connection(), "t").has_value());
  EXPECT_EQ(query_int(locked.connection(), "SELECT COUNT(*) FROM t"), 2);
}

TEST(Transactions, WriterElsewhereMakesSetMetaWaitThenFail) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  auto other = testing::raw_open(temp / "project.db");
  // The transaction stays open on the second connection and holds the write lock for the rest of
  // the test.
  testing::raw_execute(other, "BEGIN IMMEDIATE; INSERT INTO project_meta VALUES ('x', 'y');");
  const auto start = std::chrono::steady_clock::now();
  auto result = store.set_meta("ui_dialog_memory", "v");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "storage error: database is locked");
  const auto* held = result.error().get<CoreError::Storage>();
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->inner.find<sqlite::SqliteError>(), nullptr);
  EXPECT_TRUE(held->inner.find<sqlite::SqliteError>()->is_busy());
  // A failure at once would mean that no busy wait is in effect. The bound is a lower one, so a
  // slow machine cannot break it.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

TEST(LoadProjectConfig, DefaultsStoredAndBrokenSnapshots) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  const AppConfig defaults = *AppConfig::defaults();
  {
    // The scope releases the guard before load_project_config reads through the store.
    auto locked = *store.lock_connection();
    testing::raw_execute(locked.connection(),
                         "DELETE FROM project_meta WHERE key = 'config_snapshot'");
  }
  EXPECT_EQ(*load_project_config(store), defaults);

  // Empty is not the same as absent: the text goes to the parser and fails, where a missing key
  // gives the defaults.
  store.set_meta("config_snapshot", "").value();
  auto broken = load_project_config(store);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is<AppError::Core>());
  EXPECT_EQ(broken.error().display(),
            "core: storage error: EOF while parsing a value at line 1 column 0");

  AppConfig changed = defaults;
  // The second value shows that a replaced snapshot is read anew and that the first is not kept.
  for (std::uint32_t zoom : {12u, 9u}) {
    changed.tiles.zoom_cutoff = zoom;
    store.set_meta("config_snapshot", *changed.to_json()).value();
    EXPECT_EQ(load_project_config(store)->tiles.zoom_cutoff, zoom);
  }
}

TEST(LoadProjectConfig, PoisonedStoreIsCoreError) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  try {
    auto guard = store.lock_connection();
    // Poisons the lock as above; the meta error must then pass through the loader with nothing but
    // the "core: " prefix added.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto config = load_project_config(store);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(),
            "core: invalid input: connection mutex poisoned: poisoned lock: another task failed "
            "inside");
}

}  // namespace
}  // namespace korv
