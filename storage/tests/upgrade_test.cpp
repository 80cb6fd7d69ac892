/*
 * Checks what ProjectStore::open does to a database that is not yet in the present layout. A test
 * first prepares project.db, from SQL scripts or by statements run on it, then opens the store on
 * that folder and queries the result through lock_connection. The opening is the step under test,
 * so whatever must be in place beforehand has to be written and closed before it. The expected
 * layout is taken from a project created on the spot, not from a list kept here. The last test
 * makes the opening fail and compares the rows before and after it through raw connections.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/project_store.hpp"
#include "storage/tests/store_testing.hpp"

namespace korv {
namespace {

using testing::column_names;
using testing::layout_dump;
using testing::make_database;
using testing::open_ok;
using testing::query_int;
using testing::query_rows;
using testing::query_text;
using testing::TempDir;

// The dump is a plain string, so it outlives the project it came from. Locals go in reverse order:
// the lock ends before the store, and the store before its folder.
std::string new_project_layout(bool sorted_columns) {
  TempDir temp;
  ProjectStore store = open_ok(temp.path());
  auto locked = *store.lock_connection();
  return layout_dump(locked.connection(), sorted_columns);
}

// ALTER TABLE ADD COLUMN appends, so columns added by an upgrade are the last names in table
// order. `count` must not exceed the number of columns, or the range would start before the list.
std::vector<std::string> last_columns(sqlite::Connection& connection, std::string_view table,
                                      std::size_t count) {
  auto names = column_names(connection, table);
  return {names.end() - static_cast<std::ptrdiff_t>(count), names.end()};
}

// Ordered by id so that two dumps can be compared as text; query_rows prints an empty style_json
// as NULL.
constexpr std::string_view kLayerRows =
    "SELECT id, name, kind, visible, style_json, created_at_ms, updated_at_ms FROM layer "
    "ORDER BY id";

TEST(OldLayout, RebuildRemovesFluxPlaneLayersAndKeepsTheRest) {
  TempDir temp;
  ProjectStore store = open_ok(make_database(temp.path(), {"old_layout.sql"}));
  auto locked = *store.lock_connection();
  auto& connection = locked.connection();

  // The surviving layers keep their ids, with a gap at 2, and their timestamps: a rebuild that
  // numbered the rows afresh would detach the rows that refer to layer 3.
  EXPECT_EQ(query_rows(connection, kLayerRows),
            "1|Survey A|sensor|1|NULL|1000|2000\n"
            "3|Wind 1|wind|0|{\"color\":\"#ff0000\"}|3000|4000\n");
  // Layer 2 is gone with its files, rows and entries; layer 1's stay whole.
  for (std::string_view table :
       {"source_file", "sensor_point", "wind_sample", "boundary_feature", "plume", "plume_plane"}) {
    SCOPED_TRACE(std::string(table));
    EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM " + std::string(table) +
                                        " WHERE layer_id = 2"),
              0);
    // Guards the zero count above: a table emptied altogether would pass that check but fail here.
    EXPECT_GE(query_int(connection, "SELECT COUNT(*) FROM " + std::string(table) +
                                        " WHERE layer_id = 1"),
              1);
  }
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM sensor_point WHERE layer_id = 1"), 2);
  // The ids fit layer * 2^32 + a row number: 4294967296 is 1 * 2^32, and 8589934591 is 2 * 2^32 -
  // 1, the highest id below layer 2's range. A deletion that starts one id too low would remove
  // that last entry.
  EXPECT_EQ(query_rows(connection, "SELECT id FROM sensor_rtree ORDER BY id"),
            "4294967296\n4294967297\n8589934591\n");
  // 12884901888 is 3 * 2^32, so layer 3's entry, just above the removed range, has to stay as
  // well.
  EXPECT_EQ(query_rows(connection, "SELECT id FROM wind_rtree ORDER BY id"),
            "4294967296\n12884901888\n");
  EXPECT_EQ(query_rows(connection, "SELECT id FROM plume_rtree ORDER BY id"), "4294967296\n");
  EXPECT_EQ(query_rows(connection, "SELECT id FROM boundary_rtree ORDER BY id"), "4294967296\n");
  EXPECT_FALSE(*connection.table_exists("flux_plane"));
  EXPECT_FALSE(*connection.table_exists("flux_plane_rtree"));

  // The counter survives the rebuild: deleted ids 2 and 4 are never handed out again.
  testing::raw_execute(connection,
                       "INSERT INTO layer (name, kind, created_at_ms, updated_at_ms) "
                       "VALUES ('Leaks', 'leaks', 1, 1)");
  // With ids 1 and 3 left, a counter derived from the copied rows would give 3 + 1 = 4. Getting 5
  // shows that the old counter, at 4, was carried over.
  EXPECT_EQ(query_int(connection, "SELECT MAX(id) FROM layer"), 5);
}

TEST(OldLayout, AddedColumnsIndexAndCleanChecks) {
  TempDir temp;
  ProjectStore store = open_ok(make_database(temp.path(), {"old_layout.sql"}));
  auto locked = *store.lock_connection();
  auto& connection = locked.connection();

  EXPECT_EQ(last_columns(connection, "plume", 5),
            (std::vector<std::string>{"flow_rate_kg_per_hour", "flow_rate_mean_kg_per_hour",
                                      "flow_rate_min_kg_per_hour", "flow_rate_max_kg_per_hour",
                                      "flow_rate_spread_pct"}));
  EXPECT_EQ(last_columns(connection, "sensor_point", 1), std::vector<std::string>{"alt_ttf"});
  EXPECT_EQ(last_columns(connection, "wind_sample", 1), std::vector<std::string>{"rose_json"});
  // typeof tells a real NULL from the text 'NULL', which query_rows prints alike. The old rows
  // must get no made-up flow rate such as 0.
  EXPECT_EQ(query_rows(connection,
                       "SELECT typeof(flow_rate_kg_per_hour), typeof(flow_rate_mean_kg_per_hour), "
                       "typeof(flow_rate_min_kg_per_hour), typeof(flow_rate_max_kg_per_hour), "
                       "typeof(flow_rate_spread_pct) FROM plume"),
            "null|null|null|null|null\n");
  EXPECT_EQ(query_rows(connection, "SELECT typeof(alt_ttf) FROM sensor_point"), "null\nnull\n");
  EXPECT_EQ(query_rows(connection, "SELECT typeof(rose_json) FROM wind_sample"), "null\n");
  EXPECT_EQ(query_int(connection,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_sensor_agg'"),
            1);

  // Sorted, because added columns stand at the end of an upgraded table, whatever their place in a
  // new one. Types, defaults, keys and indexes still have to match.
  EXPECT_EQ(layout_dump(connection, true), new_project_layout(true));
  // foreign_key_check returns one row per violation, so empty text means none; integrity_check
  // answers with the single row "ok" when it finds nothing.
  EXPECT_EQ(query_rows(connection, "PRAGMA foreign_key_check"), "");
  EXPECT_EQ(query_rows(connection, "PRAGMA integrity_check"), "ok\n");
}

TEST(CurrentLayout, LeftoverFluxPlaneTableIsDroppedLayersUnchanged) {
  TempDir temp;
  std::string layers_before;
  {
    // The inner scope closes this store before the second opening, which is the one that has to
    // drop the tables.
    ProjectStore store = open_ok(temp.path());
    auto locked = *store.lock_connection();
    // The layers get ids 1 to 3. Deleting C leaves the highest id at 2 but the counter at 3, so
    // the check of sqlite_sequence below can tell a kept counter from one recomputed from the
    // rows.
    testing::raw_execute(locked.connection(),
                         "INSERT INTO layer (name, kind, visible, created_at_ms, updated_at_ms) "
                         "VALUES ('A', 'sensor', 1, 10, 20), ('B', 'leaks', 0, 30, 40), "
                         "('C', 'wind', 1, 50, 60);"
                         "DELETE FROM layer WHERE name = 'C';"
                         "CREATE TABLE flux_plane (layer_id INTEGER, idx INTEGER);"
                         "CREATE VIRTUAL TABLE flux_plane_rtree USING rtree (id, a, b);");
    layers_before = query_rows(locked.connection(), kLayerRows);
  }
  ProjectStore store = open_ok(temp.path());
  auto locked = *store.lock_connection();
  auto& connection = locked.connection();
  EXPECT_FALSE(*connection.table_exists("flux_plane"));
  EXPECT_FALSE(*connection.table_exists("flux_plane_rtree"));
  EXPECT_EQ(query_rows(connection, kLayerRows), layers_before);
  EXPECT_EQ(query_int(connection, "SELECT seq FROM sqlite_sequence WHERE name = 'layer'"), 3);
  // Unsorted: no column was added here, so even the column order must equal that of a new project.
  EXPECT_EQ(layout_dump(connection), new_project_layout(false));
}

TEST(ColumnAdditions, OnlyMissingFlowRateColumnsAreAddedInOrder) {
  TempDir temp;
  make_database(temp.path(), {"old_layout.sql"});
  {
    auto connection = testing::raw_open(temp / "project.db");
    // Two of the five columns are added by hand, min before the plain rate, which is not the order
    // the upgrade uses. SQLite refuses to add a column whose name exists, so the upgrade has to
    // test each one separately.
    testing::raw_execute(connection,
                         "ALTER TABLE plume ADD COLUMN flow_rate_min_kg_per_hour REAL;"
                         "ALTER TABLE plume ADD COLUMN flow_rate_kg_per_hour REAL;");
  }
  ProjectStore store = open_ok(temp.path());
  auto locked = *store.lock_connection();
  // The two present columns keep their places; mean, max and spread follow in the upgrade's own
  // order.
  EXPECT_EQ(column_names(locked.connection(), "plume"),
            (std::vector<std::string>{"layer_id", "idx", "file_idx", "name", "geom_wkb",
                                      "flow_rate_min_kg_per_hour", "flow_rate_kg_per_hour",
                                      "flow_rate_mean_kg_per_hour", "flow_rate_max_kg_per_hour",
                                      "flow_rate_spread_pct"}));
}

TEST(FailedRebuild, LeftoverLayerNewBlocksOpenAndLosesNothing) {
  TempDir temp;
  make_database(temp.path(), {"old_layout.sql", "layer_new_leftover.sql"});
  std::string rows_before;
  // One text for rows, index entries and the id counter. UNION ALL needs equal column counts,
  // hence the 0 as filler.
  const std::string all_rows =
      "SELECT 'layer', id, kind FROM layer UNION ALL "
      "SELECT 'file', layer_id, file_idx FROM source_file UNION ALL "
      "SELECT 'point', layer_id, idx FROM sensor_point UNION ALL "
      "SELECT 'plane', layer_id, plume_idx FROM plume_plane UNION ALL "
      "SELECT 'entry', id, 0 FROM sensor_rtree UNION ALL "
      "SELECT 'seq', seq, 0 FROM sqlite_sequence WHERE name = 'layer'";
  {
    auto connection = testing::raw_open(temp / "project.db");
    rows_before = query_rows(connection, all_rows);
  }
  auto failed = ProjectStore::open(temp.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "storage error: table layer_new already exists");
  {
    auto connection = testing::raw_open(temp / "project.db");
    EXPECT_EQ(query_rows(connection, all_rows), rows_before);
    EXPECT_NE(query_text(connection, "SELECT sql FROM sqlite_master WHERE name = 'layer'")
                  .find("'flux_planes'"),
              std::string::npos);
    EXPECT_TRUE(*connection.table_exists("flux_plane"));
    // With the obstacle gone the same database upgrades normally: a failed opening can be
    // repeated.
    testing::raw_execute(connection, "DROP TABLE layer_new");
  }
  ProjectStore store = open_ok(temp.path());
  EXPECT_EQ(*store.schema_version(), 2);
  auto locked = *store.lock_connection();
  EXPECT_EQ(query_rows(locked.connection(), "SELECT id FROM layer ORDER BY id"), "1\n3\n");
}

}  // namespace
}  // namespace korv
