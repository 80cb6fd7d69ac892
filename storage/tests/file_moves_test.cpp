/*
 * Tests moving and deleting whole source files in a project store, comparing raw SQL reads taken
 * before and after each call. Files are written through the store's normal path, sometimes edited
 * by SQL into a state that ordinary writes would not give, and then handed to move_files or
 * delete_files. A text snapshot of the tables shows that a refused or aborted call changed
 * nothing. The SQL names layers 1 and 2 directly, so the order in which a test creates its layers
 * matters.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "storage/plumes.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

using testing::sensor_point;

class FileMovesTest : public testing::StoreTest {
 protected:
  // Everything of the row tables, entries, files and planes.
  std::string snapshot() {
    // Fixed ordering makes two snapshots comparable as plain strings. Extras are compressed bytes,
    // so hex turns them into printable text.
    return rows("SELECT layer_id, idx, file_idx, lat, lon, ts_ms, value, alt_ttf, hex(extras_json) "
                "FROM sensor_point ORDER BY 1, 2") +
           rows("SELECT * FROM sensor_rtree ORDER BY id") + rows("SELECT * FROM plume ORDER BY 1, 2") +
           rows("SELECT * FROM plume_rtree ORDER BY id") +
           rows("SELECT * FROM plume_plane ORDER BY 1, 2, 3") +
           rows("SELECT * FROM source_file ORDER BY 1, 2");
  }

  // A sensor file of `n` rows with time, measurements and extras.
  std::uint32_t rich_file(LayerId id, int n, double base) {
    std::vector<SensorPointRecord> points;
    for (int i = 0; i < n; ++i) {
      // Values derive from `base` and `i`, so a row that changes its order or loses a column shows
      // up in a comparison.
      SensorPointRecord p = sensor_point(base + i * 0.125, 8.0 + i * 0.125);
      p.ts_ms = 1000 + i;
      p.value = base + i;
      p.alt_ttf = 30.0 + i;
      p.extras = "{\"k\":" + std::to_string(i) + "}";
      points.push_back(p);
    }
    return write_file(id, LayerKind::Sensor, points).file_idx;
  }
};

TEST_F(FileMovesTest, MovedFilesAreRenumberedAndKeepTheirRows) {
  const LayerId src = layer("src");
  // File 2 gets three rows and the others two, so the files hold idx 0-1, 2-4, 5-6, 7-8 and 9-10.
  // Moving files 2 and 5 therefore takes two separate runs of rows.
  for (int f = 1; f <= 5; ++f) rich_file(src, f == 2 ? 3 : 2, 10.0 * f);
  // The row count of 77 disagrees with the three rows on purpose: the move has to carry the stored
  // fields over as they are, not work them out again.
  exec("UPDATE source_file SET template_id = 't', column_mapping_json = '{}', row_count = 77 "
       "WHERE layer_id = 1 AND file_idx = 2");
  exec("DELETE FROM sensor_rtree WHERE id = " + std::to_string(rtree_entry_id(src, 3)));
  const LayerId dst = layer("dst");
  for (int f = 1; f <= 3; ++f) write_points(dst, 1);
  // The destination now holds idx 0, 1 and 99. New rows must start at 100, after the highest idx;
  // counting the three rows would give 3.
  exec("UPDATE sensor_point SET idx = 99 WHERE layer_id = 2 AND idx = 2");
  const std::string moved_rows =
      "SELECT lat, lon, ts_ms, value, alt_ttf, hex(extras_json) FROM sensor_point WHERE layer_id = ";
  const std::string before = rows(moved_rows + "1 AND file_idx IN (2, 5) ORDER BY idx");
  const std::string files_before = rows(
      "SELECT source_path, display_name, template_id, column_mapping_json, row_count, ingest_ts_ms "
      "FROM source_file WHERE layer_id = 1 AND file_idx IN (2, 5) ORDER BY file_idx");

  auto moved = store_.move_files(src, dst, {2, 5});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, (MovedFiles{2, 5}));
  EXPECT_EQ(rows(moved_rows + "2 AND idx >= 100 ORDER BY idx"), before);
  // Old idx 2, 3, 4, 9 and 10 become 100 to 104, closing the gap between the two files. Files 2
  // and 5 follow the three already there as 4 and 5.
  EXPECT_EQ(rows("SELECT idx, file_idx FROM sensor_point WHERE layer_id = 2 AND idx >= 100"),
            "100|4\n101|4\n102|4\n103|5\n104|5\n");
  EXPECT_EQ(rows("SELECT source_path, display_name, template_id, column_mapping_json, row_count, "
                 "ingest_ts_ms FROM source_file WHERE layer_id = 2 AND file_idx >= 4 ORDER BY "
                 "file_idx"),
            files_before);
  // Old idx 3, the second row of file 2, had no entry, so new idx 101 has none.
  EXPECT_EQ(rows("SELECT id - 8589934592 FROM sensor_rtree WHERE id >= 8589934592 + 100 ORDER BY id"),
            "100\n102\n103\n104\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_point WHERE layer_id = 1 AND file_idx IN (2, 5)"), 0);
  // Entry ids hold the layer id above the low 32 bits, so this range is layer 1. Of its 11 rows 5
  // moved away; the entry deleted earlier belonged to a moved row, so each of the 6 remaining rows
  // still has its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_rtree WHERE id BETWEEN 4294967296 AND 8589934591"), 6);
}

TEST_F(FileMovesTest, ListsAndRefusals) {
  const LayerId src = layer("src");
  for (int f = 1; f <= 2; ++f) rich_file(src, 2, 10.0 * f);
  const LayerId dst = layer("dst");
  const LayerId leaks = layer("leaks", LayerKind::Leaks);

  struct Refusal {
    const char* name;
    LayerId from;
    LayerId to;
    std::vector<std::uint32_t> files;
    // Left empty where the error is checked by its type, LayerNotFound, instead of its text.
    std::string text;
  };
  const Refusal refusals[] = {
      {"same layer", src, src, {1}, "invalid input: source and destination layers must differ"},
      {"kinds differ", src, leaks, {1},
       "invalid input: layer kind mismatch: source is Sensor, destination is Leaks"},
      {"missing layer", src, LayerId{99}, {1}, ""},
  };
  const std::string before = snapshot();
  for (const Refusal& r : refusals) {
    auto moved = store_.move_files(r.from, r.to, r.files);
    ASSERT_FALSE(moved) << r.name;
    if (r.text.empty()) {
      EXPECT_TRUE(moved.error().is<CoreError::LayerNotFound>()) << r.name;
    } else {
      EXPECT_EQ(moved.error().display(), r.text) << r.name;
    }
  }
  EXPECT_EQ(snapshot(), before);
  // With a file in the list this same pair of layers was refused above, so an empty list is
  // answered before the layers are compared.
  EXPECT_EQ(*store_.move_files(src, src, {}), (MovedFiles{0, 0}));

  // File 7 does not exist and is passed over without an error. File 2 becomes file 1, as numbering
  // starts afresh in the empty destination.
  auto skipped = store_.move_files(src, dst, {7, 2});
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_EQ(*skipped, (MovedFiles{1, 2}));
  EXPECT_EQ(rows("SELECT file_idx FROM source_file WHERE layer_id = 2"), "1\n");

  // A file listed twice is moved and counted once, which brings the destination to 2 + 2 rows.
  auto repeated = store_.move_files(src, dst, {1, 1});
  ASSERT_TRUE(repeated) << repeated.error().display();
  EXPECT_EQ(*repeated, (MovedFiles{1, 2}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_point WHERE layer_id = 2"), 4);
}

TEST_F(FileMovesTest, MovedPlumesLoseRatesAndPlanes) {
  const LayerId src = layer("src", LayerKind::Plumes);
  const LayerId dst = layer("dst", LayerKind::Plumes);
  const std::uint32_t file = *store_.drawn_features_file(src);
  PlumeRow shape;
  shape.name = "p";
  shape.geom_wkb = {std::byte{1}};
  shape.min_lat = 1.0;
  shape.max_lat = 2.0;
  ASSERT_TRUE(store_.add_plume(src, file, shape));
  // The rates and the plane are stored first, so that their absence after the move means
  // something.
  ASSERT_TRUE(store_.set_plume_flow_rate(src, 0, PlumeFlowRate{1, 2, 3, 4, 5}));
  ASSERT_TRUE(store_.replace_plume_planes(src, 0, {PlumePlaneRecord{0, 1.0, true, {std::byte{2}}}}));
  auto moved = store_.move_files(src, dst, {file});
  ASSERT_TRUE(moved) << moved.error().display();
  auto plumes = store_.read_plumes(dst);
  ASSERT_TRUE(plumes);
  ASSERT_EQ(plumes->size(), 1u);
  EXPECT_EQ((*plumes)[0].flow_rate_kg_per_hour, std::nullopt);
  EXPECT_EQ((*plumes)[0].name, "p");
  EXPECT_EQ(count("SELECT COUNT(*) FROM plume_plane"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plume WHERE layer_id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plume_rtree"), 1);
}

// The legacy trace shows the statement with its binds expanded; each
// DELETE through the rtree module is counted.
void trace_rtree_deletes(void* context, const char* sql) {
  // Ending the prefix with WHERE leaves out statements on the rtree's own shadow tables, such as
  // sensor_rtree_node, whose names merely begin the same way.
  if (std::string_view(sql).starts_with("DELETE FROM sensor_rtree WHERE")) {
    ++*static_cast<std::size_t*>(context);
  }
}

TEST_F(FileMovesTest, DeleteRemovesEntriesInBulkRatherThanThroughTheModule) {
  const LayerId id = layer("big");
  const std::uint32_t a = write_points(id, 1000).file_idx;
  const std::uint32_t b = write_points(id, 234).file_idx;
  const std::uint32_t kept = write_points(id, 3).file_idx;
  std::size_t module_deletes = 0;
  {
    auto locked = store_.lock_connection();
    // The trace stays on the connection after this lock is released, so it sees the statements
    // that delete_files runs.
    sqlite3_trace(locked->connection().handle(), trace_rtree_deletes, &module_deletes);
  }
  auto deleted = store_.delete_files(id, {a, b});
  {
    auto locked = store_.lock_connection();
    // Removed ahead of the ASSERT below, which may leave the test early: the counter is a local
    // variable and must outlive the trace.
    sqlite3_trace(locked->connection().handle(), nullptr, nullptr);
  }
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(*deleted, 1234u);
  EXPECT_EQ(module_deletes, 0u);
  // Entries removed without the module bypass its own bookkeeping, so SQLite's rtreecheck verifies
  // that the tree is still consistent.
  EXPECT_EQ(rows("SELECT rtreecheck('sensor_rtree')"), "ok\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_point"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_rtree"), 3);
  EXPECT_EQ(rows("SELECT file_idx FROM source_file"), std::to_string(kept) + "\n");

  const std::string before = snapshot();
  EXPECT_EQ(*store_.delete_files(id, {42}), 0u);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FileMovesTest, AbortedFinalDeleteLeavesBothLayers) {
  const LayerId src = layer("src");
  rich_file(src, 3, 10.0);
  const LayerId dst = layer("dst");
  write_points(dst, 2);
  // The abort comes when a source_file row is deleted. Whatever a call changed before that point
  // has to be rolled back for the snapshots to match; the trigger stays in place for delete_files
  // as well.
  exec("CREATE TEMP TRIGGER stop_file_delete BEFORE DELETE ON source_file BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END");
  const std::string before = snapshot();
  auto moved = store_.move_files(src, dst, {1});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<CoreError::Storage>());
  EXPECT_EQ(snapshot(), before);
  auto deleted = store_.delete_files(src, {1});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace korv
