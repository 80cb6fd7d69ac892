/*
 * Checks what ProjectStore::open creates, accepts and refuses. The opening tests build a project
 * in a TempDir, then read tables, indexes, metadata and connection settings back as text and
 * compare them with fixed expectations, chiefly kExpectedLayout. Where a case needs a state that
 * the store would not write itself, the test edits project.db through a raw connection between two
 * opens. Failure cases compare the error text, and some also check that the refused open left
 * nothing behind. The last tests call the version reader and the integer parser without a store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config.hpp"
#include "storage/project_store.hpp"
#include "storage/schema.hpp"
#include "storage/tests/store_testing.hpp"

namespace korv {
namespace {

using testing::layout_dump;
using testing::master_dump;
using testing::open_ok;
using testing::query_int;
using testing::query_rows;
using testing::query_text;
using testing::TempDir;

// The layout of a new project, written out from the schema's description.
// Columns: name|type|notnull|default|primary-key position.
constexpr std::string_view kExpectedLayout = R"(table boundary_feature
  column layer_id|INTEGER|1|NULL|1
  column idx|INTEGER|1|NULL|2
  column file_idx|INTEGER|1|NULL|0
  column name|TEXT|0|NULL|0
  column geom_wkb|BLOB|1|NULL|0
  foreign keys
source_file|layer_id|layer_id|CASCADE
source_file|file_idx|file_idx|CASCADE
  index idx_boundary_feature_file c unique=0 (layer_id, file_idx)
  index sqlite_autoindex_boundary_feature_1 pk unique=1 (layer_id, idx)
rtree boundary_rtree
  column id
  column min_lat
  column max_lat
  column min_lon
  column max_lon
table layer
  column id|INTEGER|0|NULL|1
  column name|TEXT|1|NULL|0
  column kind|TEXT|1|NULL|0
  column visible|INTEGER|1|1|0
  column palette_json|TEXT|0|NULL|0
  column filter_expr|TEXT|0|NULL|0
  column style_json|TEXT|0|NULL|0
  column created_at_ms|INTEGER|1|NULL|0
  column updated_at_ms|INTEGER|1|NULL|0
  index sqlite_autoindex_layer_1 u unique=1 (name, kind)
table plume
  column layer_id|INTEGER|1|NULL|1
  column idx|INTEGER|1|NULL|2
  column file_idx|INTEGER|1|NULL|0
  column name|TEXT|0|NULL|0
  column geom_wkb|BLOB|1|NULL|0
  column flow_rate_kg_per_hour|REAL|0|NULL|0
  column flow_rate_mean_kg_per_hour|REAL|0|NULL|0
  column flow_rate_min_kg_per_hour|REAL|0|NULL|0
  column flow_rate_max_kg_per_hour|REAL|0|NULL|0
  column flow_rate_spread_pct|REAL|0|NULL|0
  foreign keys
source_file|layer_id|layer_id|CASCADE
source_file|file_idx|file_idx|CASCADE
  index idx_plume_file c unique=0 (layer_id, file_idx)
  index sqlite_autoindex_plume_1 pk unique=1 (layer_id, idx)
table plume_plane
  column layer_id|INTEGER|1|NULL|1
  column plume_idx|INTEGER|1|NULL|2
  column seq|INTEGER|1|NULL|3
  column q_kg_per_hour|REAL|1|NULL|0
  column with_signal|INTEGER|1|NULL|0
  column geom_wkb|BLOB|1|NULL|0
  foreign keys
plume|layer_id|layer_id|CASCADE
plume|plume_idx|idx|CASCADE
  index sqlite_autoindex_plume_plane_1 pk unique=1 (layer_id, plume_idx, seq)
rtree plume_rtree
  column id
  column min_lat
  column max_lat
  column min_lon
  column max_lon
table project_meta
  column key|TEXT|1|NULL|1
  column value|TEXT|1|NULL|0
  index sqlite_autoindex_project_meta_1 pk unique=1 (key)
table sensor_point
  column layer_id|INTEGER|1|NULL|1
  column idx|INTEGER|1|NULL|2
  column file_idx|INTEGER|1|NULL|0
  column lat|REAL|1|NULL|0
  column lon|REAL|1|NULL|0
  column ts_ms|INTEGER|0|NULL|0
  column altitude|REAL|0|NULL|0
  column alt_ttf|REAL|0|NULL|0
  column pitch|REAL|0|NULL|0
  column roll|REAL|0|NULL|0
  column heading|REAL|0|NULL|0
  column ground_speed|REAL|0|NULL|0
  column value|REAL|0|NULL|0
  column extras_json|TEXT|0|NULL|0
  foreign keys
source_file|layer_id|layer_id|CASCADE
source_file|file_idx|file_idx|CASCADE
  index idx_sensor_agg c unique=0 (layer_id, idx, lat, lon, value, altitude, alt_ttf, file_idx)
  index idx_sensor_point_file c unique=0 (layer_id, file_idx)
  index idx_sensor_point_time c unique=0 (layer_id, ts_ms)
  index sqlite_autoindex_sensor_point_1 pk unique=1 (layer_id, idx)
rtree sensor_rtree
  column id
  column min_lat
  column max_lat
  column min_lon
  column max_lon
table source_file
  column layer_id|INTEGER|1|NULL|1
  column file_idx|INTEGER|1|NULL|2
  column source_path|TEXT|1|NULL|0
  column display_name|TEXT|1|NULL|0
  column template_id|TEXT|0|NULL|0
  column column_mapping_json|TEXT|0|NULL|0
  column row_count|INTEGER|1|0|0
  column ingest_ts_ms|INTEGER|1|NULL|0
  foreign keys
layer|layer_id|id|CASCADE
  index idx_source_file_layer c unique=0 (layer_id)
  index sqlite_autoindex_source_file_1 pk unique=1 (layer_id, file_idx)
rtree wind_rtree
  column id
  column min_lat
  column max_lat
  column min_lon
  column max_lon
table wind_sample
  column layer_id|INTEGER|1|NULL|1
  column idx|INTEGER|1|NULL|2
  column file_idx|INTEGER|1|NULL|0
  column lat|REAL|1|NULL|0
  column lon|REAL|1|NULL|0
  column ts_ms|INTEGER|0|NULL|0
  column speed_ms|REAL|1|NULL|0
  column direction_deg|REAL|1|NULL|0
  column height_m|REAL|0|NULL|0
  column rose_json|TEXT|0|NULL|0
  foreign keys
source_file|layer_id|layer_id|CASCADE
source_file|file_idx|file_idx|CASCADE
  index idx_wind_sample_file c unique=0 (layer_id, file_idx)
  index sqlite_autoindex_wind_sample_1 pk unique=1 (layer_id, idx)
)";

// Gives the text that a new project must hold under config_snapshot. It is computed from the
// built-in defaults at run time, so the tests comparing against it follow a changed default
// without an edit.
std::string defaults_snapshot() { return *AppConfig::defaults()->to_json(); }

// The three missing folder levels show that open creates parents too. Everything after the version
// check reads through the store's own connection.
TEST(NewProject, CreatesNestedFolderWithFullLayoutMetaAndSettings) {
  TempDir temp;
  const auto dir = temp / "a/b/c";
  ProjectStore store = open_ok(dir);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "project.db"));
  EXPECT_EQ(store.dir(), dir);
  EXPECT_EQ(*store.schema_version(), 2);

  auto locked = *store.lock_connection();
  auto& connection = locked.connection();
  EXPECT_EQ(layout_dump(connection), kExpectedLayout);
  // The layout dump has no line for CHECK constraints, so a changed list of layer kinds would pass
  // the comparison above. The stored CREATE statement is searched for it instead.
  EXPECT_NE(query_text(connection, "SELECT sql FROM sqlite_master WHERE name='layer'")
                .find("CHECK (kind IN ('sensor', 'wind', 'boundaries', 'plumes', 'leaks'))"),
            std::string::npos);
  // The names SQLite makes for its automatic indexes begin with sqlite_, so this pattern leaves
  // them out and counts the seven named indexes of the expected layout.
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
                                  "name LIKE 'idx_%'"),
            7);

  // A changed default alters both sides of the row comparison below alike and would go unnoticed
  // there. The fixed length of 880 bytes is the independent check; it has to be updated when a
  // default or its formatting changes the size.
  const std::string snapshot = defaults_snapshot();
  EXPECT_EQ(snapshot.size(), 880u);
  // Comparing the whole table also proves that there is no third key. ORDER BY puts
  // config_snapshot before schema_version.
  EXPECT_EQ(query_rows(connection, "SELECT key, value FROM project_meta ORDER BY key"),
            "config_snapshot|" + snapshot + "\nschema_version|2\n");

  // SQLite reports these settings as numbers: synchronous 1 is NORMAL and temp_store 2 is MEMORY.
  // The mmap size is 256 * 1024 * 1024 bytes and the busy timeout is in milliseconds.
  EXPECT_EQ(query_text(connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(connection, "PRAGMA synchronous"), 1);
  EXPECT_EQ(query_int(connection, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(connection, "PRAGMA mmap_size"), 268435456);
  EXPECT_EQ(query_int(connection, "PRAGMA temp_store"), 2);
  EXPECT_EQ(query_int(connection, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_int(connection, "PRAGMA journal_size_limit"), 64 * 1024 * 1024);
}

// Opening an up-to-date project must be a pure read of the schema. The first store is closed
// before the second opens, so the comparison is between two separate runs of the opening code.
TEST(NewProject, SecondOpenChangesNothing) {
  TempDir temp;
  std::string master_before;
  std::int64_t cookie_before = 0;
  {
    // Locals are destroyed in reverse order, so the lock is released before the store goes away at
    // the end of this block.
    ProjectStore store = open_ok(temp.path());
    auto locked = *store.lock_connection();
    master_before = master_dump(locked.connection());
    cookie_before = query_int(locked.connection(), "PRAGMA schema_version");
  }
  ProjectStore store = open_ok(temp.path());
  auto locked = *store.lock_connection();
  EXPECT_EQ(master_dump(locked.connection()), master_before);
  // No ALTER or CREATE ran: the schema cookie moves with every schema change.
  EXPECT_EQ(query_int(locked.connection(), "PRAGMA schema_version"), cookie_before);
  // The cookie does not move when rows change, so the stored snapshot needs a check of its own.
  EXPECT_EQ(query_text(locked.connection(),
                       "SELECT value FROM project_meta WHERE key='config_snapshot'"),
            defaults_snapshot());
}

// Covers both halves of the rule for config_snapshot: a value already stored survives another
// open, even one unlike the defaults, while a deleted row is filled in again from the defaults.
TEST(NewProject, MissingSnapshotIsWrittenExistingOneKept) {
  TempDir temp;
  { open_ok(temp.path()).set_meta("config_snapshot", "{\"kept\":true}").value(); }
  { EXPECT_EQ(*open_ok(temp.path()).get_meta("config_snapshot"), "{\"kept\":true}"); }
  {
    // The block closes the raw connection before the store opens the same file again.
    auto connection = testing::raw_open(temp / "project.db");
    testing::raw_execute(connection, "DELETE FROM project_meta WHERE key='config_snapshot'");
  }
  EXPECT_EQ(*open_ok(temp.path()).get_meta("config_snapshot"), defaults_snapshot());
}

// One row of the version table test: the text put into project_meta and the error that opening
// must then give.
struct StoredVersionCase {
  std::string_view stored;
  std::string_view expected_error;  // empty: opens and is upgraded to "2"
};

// Every case starts from a complete project and replaces the version text alone, so the outcome
// depends on how that text is parsed and compared with the supported version 2.
TEST(OpenFailures, StoredVersionTexts) {
  // The numbers just outside the 32-bit range, 2147483648 and -2147483649, must fail as overflow
  // and not wrap into an accepted version. Spaces are not trimmed, and a sign without digits is a
  // bad digit, not an empty number. The last four parse to 2 or less and therefore open.
  const StoredVersionCase cases[] = {
      {"3", "schema version unsupported: file has 3, app supports up to 2"},
      {"two", "storage error: invalid digit found in string"},
      {" 2", "storage error: invalid digit found in string"},
      {"+", "storage error: invalid digit found in string"},
      {"-", "storage error: invalid digit found in string"},
      {"2 ", "storage error: invalid digit found in string"},
      {"", "storage error: cannot parse integer from empty string"},
      {"2147483648", "storage error: number too large to fit in target type"},
      {"-2147483649", "storage error: number too small to fit in target type"},
      {"-1", ""},
      {"0", ""},
      {"+2", ""},
      {"2", ""},
  };
  for (const auto& c : cases) {
    // The quotes make a leading or trailing space visible in the failure output, as in '2 '.
    SCOPED_TRACE(std::string("stored: '") + std::string(c.stored) + "'");
    TempDir temp;
    open_ok(temp.path());
    std::string master_before;
    {
      auto connection = testing::raw_open(temp / "project.db");
      // The text is pasted into the SQL unescaped, which works because no case contains a single
      // quote.
      testing::raw_execute(connection, "UPDATE project_meta SET value = '" + std::string(c.stored) +
                                           "' WHERE key = 'schema_version'");
      master_before = master_dump(connection);
    }
    auto reopened = ProjectStore::open(temp.path());
    auto connection = testing::raw_open(temp / "project.db");
    if (c.expected_error.empty()) {
      ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
      EXPECT_EQ(*reopened->schema_version(), 2);
      // The text is normalised, not just accepted: a stored +2 equals 2 as a number and still has
      // to read back without its sign.
      EXPECT_EQ(*reopened->get_meta("schema_version"), "2");
    } else {
      ASSERT_FALSE(reopened.has_value());
      EXPECT_EQ(reopened.error().display(), c.expected_error);
      // The refusal must come before any schema statement runs, or a project made by a newer
      // program could be altered by an older one.
      EXPECT_EQ(master_dump(connection), master_before);
    }
  }
}

// The error carries both versions as numbers, so a caller can use them without taking the message
// apart.
TEST(OpenFailures, VersionAboveSupportedKeepsNumbers) {
  TempDir temp;
  open_ok(temp.path()).set_meta("schema_version", "3").value();
  auto reopened = ProjectStore::open(temp.path());
  ASSERT_FALSE(reopened.has_value());
  const auto* unsupported = reopened.error().get<CoreError::SchemaVersionUnsupported>();
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->found, 3);
  EXPECT_EQ(unsupported->supported, 2);
}

// A regular file stands where a parent folder is needed. Creating the folder then fails with
// ENOTDIR, which is error 20 on Linux, and that system text must reach the caller.
TEST(OpenFailures, FolderBelowRegularFile) {
  TempDir temp;
  testing::write_file(temp / "plain", "x");
  auto store = ProjectStore::open(temp / "plain" / "project");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().display(), "io error: Not a directory (os error 20)");
}

// C functions stop reading a path at the NUL. If the name were passed on unchecked, a project
// folder called cut would appear instead of an error.
TEST(OpenFailures, PathWithNulTouchesNothing) {
  TempDir temp;
  // The NUL is appended as a character because a string built from a plain literal would end at
  // it.
  const std::string name = std::string("cut") + '\0' + "off";
  auto store = ProjectStore::open(temp.path() / name);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().is<CoreError::Storage>());
  EXPECT_FALSE(std::filesystem::exists(temp / "cut"));
}

// A database without version information counts as one still to be set up. The empty setup stands
// for a file of zero bytes, which SQLite treats as an empty database; the other holds a foreign
// table that must survive.
TEST(OpenAccepts, DatabasesWithoutVersion) {
  for (std::string_view setup : {"", "CREATE TABLE unrelated (x INTEGER);"}) {
    SCOPED_TRACE(std::string(setup));
    TempDir temp;
    if (setup.empty()) {
      testing::write_file(temp / "project.db", "");
    } else {
      auto connection = testing::raw_open(temp / "project.db");
      testing::raw_execute(connection, setup);
    }
    ProjectStore store = open_ok(temp.path());
    EXPECT_EQ(*store.schema_version(), 2);
    auto locked = *store.lock_connection();
    std::string layout = layout_dump(locked.connection());
    if (!setup.empty()) {
      // The foreign table's block is cut out of the dump before the comparison, so that the rest
      // must match a new project exactly. Finding the block is itself the proof that the table was
      // kept.
      const std::string unrelated = "table unrelated\n  column x|INTEGER|0|NULL|0\n";
      const auto at = layout.find(unrelated);
      ASSERT_NE(at, std::string::npos);
      layout.erase(at, unrelated.size());
    }
    EXPECT_EQ(layout, kExpectedLayout);
  }
}

// Both a database without project_meta and one with the table but no version row read as 0, not as
// an error. Zero is below the supported version, so opening goes on to create the layout.
TEST(ReadSchemaVersion, ZeroWithoutTableOrKey) {
  TempDir temp;
  auto connection = testing::raw_open(temp / "x.db");
  EXPECT_EQ(*read_schema_version(connection), 0);
  testing::raw_execute(connection,
                       "CREATE TABLE project_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  EXPECT_EQ(*read_schema_version(connection), 0);
}

TEST(ParseI32, LimitsAndOrder) {
  EXPECT_EQ(*parse_i32("2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // written as a negated int literal.
  EXPECT_EQ(*parse_i32("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(*parse_i32("007"), 7);
  // Overflow is found while reading the digits, before a later bad one.
  EXPECT_EQ(parse_i32("99999999999x").error().display(), "number too large to fit in target type");
  // Here the bad character comes after one digit, long before the number could overflow, so it
  // decides the error.
  EXPECT_EQ(parse_i32("1x99999999999").error().display(), "invalid digit found in string");
  // One leading sign is taken off; a second one is read as a digit and refused.
  EXPECT_EQ(parse_i32("++1").error().display(), "invalid digit found in string");
}

}  // namespace
}  // namespace korv
