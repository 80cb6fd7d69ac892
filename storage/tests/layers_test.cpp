/*
 * Checks the layer side of the project store against a real database: names and kinds, timestamps,
 * deletion, source files, numbering, R*Tree entry ids, counts and bounding boxes. Each fixture
 * test gets its own project, so layer ids and file numbers start afresh. A test typically changes
 * state through the store and reads it back, either through the store or with SQL on the same
 * connection. SQL also sets up special states directly, such as an unknown kind text, a gap in the
 * file numbers or a trigger that makes one statement fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "storage/store_clock.hpp"
#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

using testing::sensor_point;
using testing::StoreTest;

// Each reading of the clock is one second after the previous one.
class SteppedClock {
 public:
  // The first reading is start_ms itself: next_ms_ begins 1000 below it and the callback adds 1000
  // before returning. The callback captures this, so the object must stay where it was built while
  // the guard is installed.
  explicit SteppedClock(std::int64_t start_ms)
      : guard_([this] { return std::chrono::system_clock::time_point(
                            std::chrono::milliseconds(next_ms_ += 1000)); }),
        next_ms_(start_ms - 1000) {}

 private:
  ScopedStoreClock guard_;
  std::int64_t next_ms_;
};

using LayersTest = StoreTest;

// A name may repeat across kinds but not within one. The two calls report the same clash
// differently: create_layer gives a LayerNameConflict that names the kind, rename_layer an
// invalid-input message without it.
TEST_F(LayersTest, NamesAreUniquePerKind) {
  const LayerId sensor = layer("Flight 1");
  const LayerId wind = layer("Flight 1", LayerKind::Wind);
  EXPECT_NE(sensor, wind);
  auto again = store_.create_layer("Flight 1", LayerKind::Sensor);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<CoreError::LayerNameConflict>());
  EXPECT_EQ(again.error().display(), "layer name conflict for kind Sensor: Flight 1");

  const LayerId other = layer("Flight 2");
  auto taken = store_.rename_layer(other, "Flight 1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "invalid input: layer name conflict: Flight 1");
  // Renaming a layer to the name it already has succeeds, so the row being renamed must not count
  // as its own conflict.
  EXPECT_TRUE(store_.rename_layer(sensor, "Flight 1"));
  EXPECT_TRUE(store_.rename_layer(other, "Flight 3"));
  EXPECT_EQ(store_.get_layer(other)->name, "Flight 3");
}

// No layer exists in this project, so id 99 is free. Each operation must report the missing id
// rather than succeed after changing zero rows.
TEST_F(LayersTest, MissingLayerIsNotFoundForEveryOperation) {
  const LayerId missing{99};
  const std::vector<std::function<std::expected<void, CoreError>()>> operations = {
      [&]() -> std::expected<void, CoreError> {
        // get_layer returns a record, so its error is passed on by hand to fit the common void
        // result type.
        auto got = store_.get_layer(missing);
        if (!got) return std::unexpected(got.error());
        return {};
      },
      [&] { return store_.delete_layer(missing); },
      [&] { return store_.rename_layer(missing, "x"); },
      [&] { return store_.set_layer_style(missing, "{}"); },
      [&] { return store_.set_layer_visible(missing, false); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    auto result = operations[i]();
    ASSERT_FALSE(result) << i;
    EXPECT_EQ(result.error().display(), "layer not found: LayerId(99)") << i;
  }
}

// Changes to the layer's own columns advance updated_at_ms; writing data into the layer does not.
// created_at_ms stays fixed throughout.
TEST_F(LayersTest, OnlyLayerChangesMoveUpdatedAt) {
  // With a whole second between readings the strict comparison below can't fail because two
  // changes fell into the same millisecond.
  SteppedClock clock(1'700'000'000'000);
  const LayerId id = layer("Survey");
  const LayerRecord created = *store_.get_layer(id);
  EXPECT_TRUE(created.visible);
  // Equal stamps need a single clock reading for both columns; two readings would differ by 1000
  // here.
  EXPECT_EQ(created.created_at_ms, created.updated_at_ms);
  EXPECT_EQ(created.style_json, std::nullopt);

  std::int64_t last = created.updated_at_ms;
  const std::vector<std::function<std::expected<void, CoreError>()>> changes = {
      [&] { return store_.rename_layer(id, "Survey 2"); },
      [&] { return store_.set_layer_style(id, R"({"arrowColorIdx":2})"); },
      [&] { return store_.set_layer_visible(id, false); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ASSERT_TRUE(changes[i]()) << i;
    const LayerRecord after = *store_.get_layer(id);
    EXPECT_GT(after.updated_at_ms, last) << i;
    EXPECT_EQ(after.created_at_ms, created.created_at_ms) << i;
    last = after.updated_at_ms;
  }
  write_points(id, 3);
  EXPECT_EQ(store_.get_layer(id)->updated_at_ms, last);
}

// Reading is more tolerant than writing: a nonzero visible value counts as true, and a kind text
// the code doesn't know reads as Sensor. Style text comes back byte for byte.
TEST_F(LayersTest, StoredColumnsReadBackAsRecords) {
  const LayerId a = layer("A");
  const LayerId b = layer("B", LayerKind::Leaks);
  const LayerId c = layer("C");
  ASSERT_TRUE(store_.set_layer_visible(a, false));
  EXPECT_EQ(count("SELECT visible FROM layer WHERE id = " + std::to_string(a.value)), 0);
  exec("UPDATE layer SET visible = 7 WHERE id = " + std::to_string(b.value));
  // The table's CHECK would refuse this kind, so it is switched off for the one update and on
  // again at once, leaving later statements checked as usual.
  exec("PRAGMA ignore_check_constraints = 1; UPDATE layer SET kind = 'flux_planes' WHERE id = " +
       std::to_string(c.value) + "; PRAGMA ignore_check_constraints = 0;");
  // The outer spaces and the unusual key show that the text is neither trimmed nor parsed and
  // rewritten.
  const std::string style = " {\"weird\": [1, 2]} ";
  ASSERT_TRUE(store_.set_layer_style(b, style));

  const auto layers = *store_.list_layers();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].id, a);
  EXPECT_EQ(layers[1].id, b);
  EXPECT_EQ(layers[2].id, c);
  EXPECT_FALSE(layers[0].visible);
  EXPECT_TRUE(layers[1].visible);
  EXPECT_EQ(layers[1].kind, LayerKind::Leaks);
  EXPECT_EQ(layers[1].style_json, style);
  EXPECT_EQ(layers[2].kind, LayerKind::Sensor);

  // Clearing the style stores SQL NULL, not an empty string or the text null.
  ASSERT_TRUE(store_.set_layer_style(b, std::nullopt));
  EXPECT_EQ(count("SELECT style_json IS NULL FROM layer WHERE id = " + std::to_string(b.value)), 1);
}

// A project whose kind list predates Leaks must yield an error that tells the user about the
// migration, not a bare storage error.
TEST_F(LayersTest, KindRefusedByAnOlderCheckNamesTheMigration) {
  // Foreign keys are off while the parent table is dropped, because SQLite otherwise runs an
  // implicit delete on it that acts on child rows. The new table has the same name, so existing
  // references resolve to it again.
  exec(R"(PRAGMA foreign_keys = OFF; DROP TABLE layer;
    CREATE TABLE layer (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
      kind TEXT NOT NULL CHECK (kind IN ('sensor', 'wind', 'boundaries', 'plumes')),
      visible INTEGER NOT NULL DEFAULT 1, palette_json TEXT, filter_expr TEXT, style_json TEXT,
      created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL, UNIQUE (name, kind));
    PRAGMA foreign_keys = ON;)");
  auto created = store_.create_layer("Leaks", LayerKind::Leaks);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is<CoreError::InvalidInput>());
  // Only the prefix is compared, since the text after it comes from SQLite.
  EXPECT_TRUE(created.error().display().starts_with(
      "invalid input: layer kind Leaks rejected by DB CHECK constraint (schema migration "
      "needed): CHECK constraint failed: "))
      << created.error().display();
}

// --- Deleting ----------------------------------------------------------------

class DeleteLayerTest : public StoreTest {
 protected:
  // A layer with rows of every table and a plume plane.
  void fill(LayerId id) {
    // Four writes of different kinds go into one layer, each as its own file, which gives four
    // source_file rows. The write takes its kind as an argument, so a layer of another kind can
    // hold these rows.
    write_points(id, 2);
    WindSampleRecord wind;
    wind.lat = 1;
    wind.lon = 2;
    write_file(id, LayerKind::Wind, std::vector<LayerRow>{wind});
    BoundaryFeature boundary{{std::byte{1}}, "b", 1, 2, 3, 4};
    write_file(id, LayerKind::Boundaries, std::vector<LayerRow>{boundary});
    PlumeRow plume{"p", {std::byte{2}}, 1, 2, 3, 4};
    write_file(id, LayerKind::Plumes, std::vector<LayerRow>{plume});
    // The plane belongs to plume idx 0, the first and only plume row just written.
    exec("INSERT INTO plume_plane (layer_id, plume_idx, seq, q_kg_per_hour, with_signal, "
         "geom_wkb) VALUES (" + std::to_string(id.value) + ", 0, 0, 1.5, 1, x'00')");
  }

  // Rows of the layer in every table, entries of it in every R*Tree.
  std::vector<std::int64_t> footprint(LayerId id) {
    const std::string layer_id = std::to_string(id.value);
    // R*Tree entries are counted by id, which carries the layer in its upper half. Layer 2, for
    // example, owns 8589934592 up to but not including 12884901888. The range is dereferenced
    // unchecked, so the id must be one that has a range.
    const auto range = *layer_entry_id_range(id);
    const std::string in_range = " WHERE id >= " + std::to_string(range.begin) +
                                 " AND id < " + std::to_string(range.end);
    std::vector<std::int64_t> counts;
    for (std::string_view table : {"source_file", "sensor_point", "wind_sample",
                                   "boundary_feature", "plume", "plume_plane"}) {
      counts.push_back(count("SELECT COUNT(*) FROM " + std::string(table) +
                             " WHERE layer_id = " + layer_id));
    }
    for (RowTable table : kAllRowTables) {
      counts.push_back(count("SELECT COUNT(*) FROM " + std::string(rtree_name(table)) + in_range));
    }
    counts.push_back(count("SELECT COUNT(*) FROM layer WHERE id = " + layer_id));
    return counts;
  }
};

// The target lies between two filled neighbours, so a range that is off by one at either end would
// show. With ids 1, 2 and 3, the target's exclusive end 12884901888 is exactly the first entry id
// of the layer after it.
TEST_F(DeleteLayerTest, RemovesEverythingOfTheLayerAndNothingElse) {
  const LayerId before = layer("before"), target = layer("target"), after = layer("after");
  for (LayerId id : {before, target, after}) fill(id);
  // In footprint order: six tables, then four R*Trees, then the layer row. The 4 is one file per
  // write, and each 2 is the pair of sensor points.
  const std::vector<std::int64_t> full = {4, 2, 1, 1, 1, 1, 2, 1, 1, 1, 1};
  ASSERT_EQ(footprint(target), full);

  ASSERT_TRUE(store_.delete_layer(target));
  EXPECT_EQ(footprint(target), std::vector<std::int64_t>(full.size(), 0));
  EXPECT_EQ(footprint(before), full);
  EXPECT_EQ(footprint(after), full);

  auto again = store_.delete_layer(target);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<CoreError::LayerNotFound>());
}

// The trigger refuses the deletion of the layer row itself, so anything the call removed before
// that point must be rolled back, R*Tree entries included.
TEST_F(DeleteLayerTest, AFailingLayerDeleteKeepsEveryEntry) {
  const LayerId target = layer("target");
  fill(target);
  const std::vector<std::int64_t> full = footprint(target);
  exec("CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON main.layer "
       "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  auto deleted = store_.delete_layer(target);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is<CoreError::Storage>());
  EXPECT_EQ(deleted.error().display(), "storage error: delete refused");
  EXPECT_EQ(footprint(target), full);
}

// --- Files -------------------------------------------------------------------

using SourceFilesTest = StoreTest;

// Rows are inserted as 3, 1, 2, so insertion order can't pass for file_idx order. An unknown layer
// gives an empty list, not an error.
TEST_F(SourceFilesTest, ListsAscendingByFileIdx) {
  const LayerId id = layer("L");
  for (int file_idx : {3, 1, 2}) {
    exec("INSERT INTO source_file (layer_id, file_idx, source_path, display_name, template_id, "
         "row_count, ingest_ts_ms) VALUES (" + std::to_string(id.value) + ", " +
         std::to_string(file_idx) + ", 'p" + std::to_string(file_idx) + "', 'd', 't', 5, 9)");
  }
  const auto files = *store_.list_source_files(id);
  ASSERT_EQ(files.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(files[i].file_idx, i + 1);
  EXPECT_EQ(files[0], (SourceFileRecord{id.value, 1, "p1", "d", "t", std::nullopt, 5, 9}));
  EXPECT_TRUE(store_.list_source_files(LayerId{42})->empty());
}

// The first call creates the drawn file with no rows, and later calls return the same number. In a
// layer that already has files 1 and 2 it becomes file 3.
TEST_F(SourceFilesTest, DrawnFeaturesFileIsFoundOrCreated) {
  const LayerId empty = layer("empty");
  const auto first = store_.drawn_features_file(empty);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*store_.drawn_features_file(empty), 1u);
  EXPECT_EQ(rows("SELECT file_idx, source_path, display_name, template_id, column_mapping_json, "
                 "row_count FROM source_file WHERE layer_id = " + std::to_string(empty.value)),
            "1|(drawn)|Drawn features|NULL|NULL|0\n");

  const LayerId filled = layer("filled");
  write_points(filled, 1);
  write_points(filled, 1);
  EXPECT_EQ(*store_.drawn_features_file(filled), 3u);

  // An unknown layer surfaces here as a storage error, not as LayerNotFound, and leaves no file
  // row behind.
  auto missing = store_.drawn_features_file(LayerId{77});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CoreError::Storage>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_file WHERE layer_id = 77"), 0);
}

// --- Numbers and boxes -------------------------------------------------------

using NumbersTest = StoreTest;

// The next number is one above the highest in use, so gaps are not refilled: files {1, 3} give 4.
// Once all files are gone, numbering starts again at 1, while rows start at 0.
TEST_F(NumbersTest, FileAndRowNumbers) {
  const LayerId none = layer("none"), gaps = layer("gaps"), emptied = layer("emptied");
  const auto drop_file = [&](LayerId id, int file_idx) {
    exec("DELETE FROM source_file WHERE layer_id = " + std::to_string(id.value) +
         " AND file_idx = " + std::to_string(file_idx));
  };
  for (int i = 0; i < 3; ++i) write_points(gaps, 1);
  drop_file(gaps, 2);  // files {1, 3}
  write_points(emptied, 1);
  write_points(emptied, 1);
  drop_file(emptied, 1);
  drop_file(emptied, 2);  // its only file, 2, deleted

  // These functions take the bare connection, so the lock is held for as long as the reference is
  // used.
  auto locked = store_.lock_connection();
  auto& connection = locked->connection();
  EXPECT_EQ(*next_file_idx(connection, none), 1u);
  EXPECT_EQ(*next_file_idx(connection, gaps), 4u);
  EXPECT_EQ(*next_file_idx(connection, emptied), 1u);
  EXPECT_EQ(*next_row_idx(connection, LayerKind::Sensor, none), 0u);
  // The three writes used row idx 0, 1 and 2. Row 2 belongs to file 3, which remains, so the
  // answer is 3; the same layer has no wind rows and gives 0 there.
  EXPECT_EQ(*next_row_idx(connection, LayerKind::Sensor, gaps), 3u);
  EXPECT_EQ(*next_row_idx(connection, LayerKind::Wind, gaps), 0u);
}

// The rows are written as Sensor and the number is asked for as Leaks: both kinds use the same
// point table, so they share one numbering.
TEST_F(NumbersTest, TenRowsContinueAtTen) {
  const LayerId id = layer("ten");
  write_points(id, 10);
  auto locked = store_.lock_connection();
  EXPECT_EQ(*next_row_idx(locked->connection(), LayerKind::Leaks, id), 10u);
}

// An entry id is layer * 2^32 plus the low 32 bits of idx: 3 * 4294967296 + 5 = 12884901893. A
// layer's range runs from its idx 0 to the start of the next layer.
TEST(EntryIds, PackLayerAndIdx) {
  EXPECT_EQ(rtree_entry_id(LayerId{3}, 5), 12884901893);
  EXPECT_EQ(rtree_entry_id(LayerId{3}, 0x1'0000'0005), 12884901893);  // low 32 bits only
  struct Case {
    std::int64_t layer;
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
  };
  // For layer 0x7FFFFFFF the next start would be 2^63, which a signed 64-bit id can't hold, so the
  // end is INT64_MAX. From 0x80000000 on, and for negative ids, there is no range.
  const Case cases[] = {
      {3, {{12884901888, 17179869184}}},
      {0, {{0, 4294967296}}},
      {0x7FFFFFFF, {{0x7FFFFFFF00000000, INT64_MAX}}},
      {0x80000000, std::nullopt},
      {-1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto range = layer_entry_id_range(LayerId{c.layer});
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.layer;
    if (range) {
      EXPECT_EQ(range->begin, c.range->first) << c.layer;
      EXPECT_EQ(range->end, c.range->second) << c.layer;
    }
  }
}

// One layer holds both points and wind samples, so a count or box taken from the wrong table would
// show.
TEST_F(NumbersTest, CountsAndBoxesReadTheirOwnTables) {
  const LayerId empty = layer("empty");
  EXPECT_EQ(*store_.count_sensor_points(empty), 0);
  EXPECT_EQ(*store_.sensor_layer_bbox(empty), std::nullopt);
  // This id has no entry range. The answer is still a successful one without a box, as for an
  // empty layer.
  EXPECT_EQ(*store_.sensor_layer_bbox(LayerId{0x80000000}), std::nullopt);

  const LayerId leaks = layer("leaks", LayerKind::Leaks);
  // The first point lies inside the box of the other two, so it sets no bound: latitude runs from
  // 49.9 to 50.2, longitude from 8.1 to 9.3.
  std::vector<SensorPointRecord> points = {sensor_point(50.123456789, 8.987654321),
                                           sensor_point(50.2, 8.1), sensor_point(49.9, 9.3)};
  write_file(leaks, LayerKind::Leaks, points);
  WindSampleRecord wind;
  wind.lat = 10;
  wind.lon = 20;
  write_file(leaks, LayerKind::Wind, std::vector<LayerRow>{wind, wind});

  EXPECT_EQ(*store_.count_sensor_points(leaks), 3);
  EXPECT_EQ(*store_.count_wind_samples(leaks), 2);
  EXPECT_EQ(*store_.count_boundary_features(leaks), 0);
  EXPECT_EQ(*store_.count_plumes(leaks), 0);
  EXPECT_EQ(*store_.boundary_layer_bbox(leaks), std::nullopt);
  EXPECT_EQ(*store_.plume_layer_bbox(leaks), std::nullopt);
  // 10 and 20 are exact as floats, so this box can be compared for equality, unlike the one below.
  EXPECT_EQ(store_.wind_layer_bbox(leaks)->value(), (LayerBbox{10, 10, 20, 20}));

  const LayerBbox box = store_.sensor_layer_bbox(leaks)->value();
  // SQLite widens each bound outward to a float, by at most two steps.
  const auto outward = [](double exact, float toward) {
    // The cast rounds to the nearest float, which may lie on either side of the exact value. Near
    // 50 a step is about 0.0000038, so the tolerance stays below 0.00001 degrees.
    return std::nextafterf(std::nextafterf(static_cast<float>(exact), toward), toward);
  };
  const float inf = INFINITY;
  EXPECT_LE(box.min_lat, 49.9);
  EXPECT_GE(box.min_lat, outward(49.9, -inf));
  EXPECT_GE(box.max_lat, 50.2);
  EXPECT_LE(box.max_lat, outward(50.2, inf));
  EXPECT_LE(box.min_lon, 8.1);
  EXPECT_GE(box.min_lon, outward(8.1, -inf));
  EXPECT_GE(box.max_lon, 9.3);
  EXPECT_LE(box.max_lon, outward(9.3, inf));
}

// A clock set before the epoch gives 0 instead of a negative stamp: -5000 ms reads as 0.
TEST(StoreClock, BeforeNineteenSeventyIsZero) {
  ScopedStoreClock clock([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(-5000));
  });
  EXPECT_EQ(now_ms(), 0);
}

}  // namespace
}  // namespace korv
