/*
 * Checks how boundary features are stored, read, changed and deleted, with a fresh fixture for
 * each test. Much of it concerns three tables that have to agree: the features, their R*Tree boxes
 * and the row count of their source file. Tests of failing calls take a text snapshot of these
 * tables before the call and compare it afterwards, so a partial write shows up as a difference.
 */
#include <gtest/gtest.h>

#include "storage/boundaries.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

class BoundariesTest : public testing::StoreTest {
 protected:
  // Builds a feature whose box reaches 0.1 degrees north and 0.2 east of the given corner: 50.0,
  // 8.0 gives 50.0 to 50.1 and 8.0 to 8.2. The geometry is a fixed four-byte blob unrelated to the
  // box, so box and geometry can be checked separately.
  static BoundaryFeature feature(std::optional<std::string> name, double lat, double lon) {
    BoundaryFeature f;
    f.geom_wkb = {std::byte{1}, std::byte{3}, std::byte{0}, std::byte{0}};
    f.name = std::move(name);
    f.min_lat = lat;
    f.max_lat = lat + 0.1;
    f.min_lon = lon;
    f.max_lon = lon + 0.2;
    return f;
  }

  // Layers 1 to 4, the last being the one edited.
  LayerId fourth_layer() {
    LayerId id{};
    // With four layers the edited id differs from the row numbers used in the tests, so a swapped
    // layer and row would show in messages such as "(4, 9)".
    for (int i = 1; i <= 4; ++i) id = layer("b" + std::to_string(i), LayerKind::Boundaries);
    return id;
  }

  std::uint32_t drawn(LayerId id) {
    auto file = store_.drawn_features_file(id);
    // Throws because the ASSERT macros return void and can't be used in a function that returns a
    // value.
    if (!file) throw std::runtime_error(file.error().display());
    return *file;
  }

  // Joins the contents of the feature, index and source file tables into one string; the geometry
  // goes through hex so that its bytes compare as text.
  std::string snapshot() {
    return rows("SELECT layer_id, idx, file_idx, name, hex(geom_wkb) FROM boundary_feature") +
           rows("SELECT * FROM boundary_rtree ORDER BY id") +
           rows("SELECT layer_id, file_idx, row_count FROM source_file ORDER BY 1, 2");
  }
};

TEST_F(BoundariesTest, AddNumbersFromZeroAndDeleteKeepsTheCount) {
  const LayerId id = layer("areas", LayerKind::Boundaries);
  const std::uint32_t file = drawn(id);
  EXPECT_EQ(*store_.add_boundary(id, file, feature("a", 50.0, 8.0)), 0u);
  EXPECT_EQ(*store_.add_boundary(id, file, feature(std::nullopt, 51.0, 9.0)), 1u);
  const std::string file_count = "SELECT row_count FROM source_file WHERE layer_id = " +
                                 std::to_string(id.value);
  EXPECT_EQ(count(file_count), 2);
  ASSERT_TRUE(store_.delete_boundary(id, 0));
  ASSERT_TRUE(store_.delete_boundary(id, 1));
  EXPECT_EQ(count(file_count), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM boundary_rtree"), 0);

  // A count already at 0 stays there.
  ASSERT_EQ(*store_.add_boundary(id, file, feature("c", 1.0, 1.0)), 0u);
  // Sets the count to 0 while one feature still exists, so the delete below would take it to -1 if
  // it weren't held at 0.
  exec("UPDATE source_file SET row_count = 0");
  ASSERT_TRUE(store_.delete_boundary(id, 0));
  EXPECT_EQ(count(file_count), 0);
}

TEST_F(BoundariesTest, MissingFeatureIsNamedAndNothingChanges) {
  const LayerId id = fourth_layer();
  ASSERT_EQ(id.value, 4);
  ASSERT_TRUE(store_.add_boundary(id, drawn(id), feature("kept", 50.0, 8.0)));
  const std::string before = snapshot();
  auto updated = store_.update_boundary(id, 9, feature("x", 10.0, 10.0));
  auto deleted = store_.delete_boundary(id, 9);
  for (const auto& failed : {updated, deleted}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "invalid input: boundary feature (4, 9) not found");
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BoundariesTest, ReadersReturnTheEntryBox) {
  const LayerId id = layer("areas", LayerKind::Boundaries);
  const std::uint32_t file = drawn(id);
  const BoundaryFeature first = feature("first", 50.1, 8.3);
  const BoundaryFeature second = feature(std::nullopt, 40.0, -3.7);
  ASSERT_TRUE(store_.add_boundary(id, file, first));
  ASSERT_TRUE(store_.add_boundary(id, file, second));
  ASSERT_TRUE(store_.add_boundary(id, file, feature("no entry", 1.0, 1.0)));
  // Removes only the index entry of the third feature. Its row stays in boundary_feature, yet both
  // reads below are expected to leave it out.
  exec("DELETE FROM boundary_rtree WHERE id = " + std::to_string(rtree_entry_id(id, 2)));

  BoundaryFeature moved = first;
  moved.min_lat = 60.0;
  moved.max_lat = 61.0;
  ASSERT_TRUE(store_.update_boundary(id, 0, moved));

  auto indexed = store_.read_boundaries_indexed(id);
  auto plain = store_.read_boundaries(id);
  ASSERT_TRUE(indexed && plain);
  ASSERT_EQ(indexed->size(), 2u) << "the feature without an entry is skipped";
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*indexed)[0].idx, 0u);
  EXPECT_EQ((*indexed)[1].idx, 1u);
  const BoundaryFeature* written[] = {&moved, &second};
  for (std::size_t i = 0; i < 2; ++i) {
    const BoundaryFeature& read = (*indexed)[i].feature;
    EXPECT_EQ(read, (*plain)[i]);
    EXPECT_EQ(read.name, written[i]->name);
    EXPECT_EQ(read.geom_wkb, written[i]->geom_wkb);
    // The index keeps 32-bit floats rounded outward, and a value such as 8.3 has no exact float.
    // The box read back may therefore be a little larger than the one written but not smaller, and
    // the 1e-5 below limits how much.
    EXPECT_LE(read.min_lat, written[i]->min_lat);
    EXPECT_GE(read.max_lat, written[i]->max_lat);
    EXPECT_LE(read.min_lon, written[i]->min_lon);
    EXPECT_GE(read.max_lon, written[i]->max_lon);
    EXPECT_NEAR(read.min_lon, written[i]->min_lon, 1e-5);
  }
  // Exact equality works here because 60.0 is representable as a 32-bit float.
  EXPECT_EQ((*indexed)[0].feature.min_lat, 60.0) << "the update moved only the box";
  EXPECT_EQ(count("SELECT COUNT(*) FROM boundary_feature WHERE name = 'first'"), 1);
}

TEST_F(BoundariesTest, AddIntoAMissingFileWritesNothing) {
  const LayerId id = layer("areas", LayerKind::Boundaries);
  drawn(id);
  const std::string before = snapshot();
  // The layer has a drawn file, but none numbered 42. The failure has to leave features, boxes and
  // row counts as they were.
  auto added = store_.add_boundary(id, 42, feature("a", 1.0, 1.0));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is<CoreError::Storage>());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BoundariesTest, UnknownLayerGivesEmptyLists) {
  EXPECT_TRUE(store_.read_boundaries(LayerId{77})->empty());
  EXPECT_TRUE(store_.read_boundaries_indexed(LayerId{77})->empty());
}

TEST_F(BoundariesTest, DrawnFeatureAndItsFileAreOneTransaction) {
  const LayerId id = fourth_layer();
  // The trigger makes the feature insert fail while leaving source_file writable. RAISE(ABORT)
  // undoes only the failing statement, so a file row written just before it disappears only if the
  // surrounding transaction is rolled back.
  exec("CREATE TEMP TRIGGER stop_feature BEFORE INSERT ON boundary_feature BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END");
  const std::string before = snapshot();
  auto refused = store_.add_drawn_boundary(id, feature("a", 1.0, 1.0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "storage error: injected");
  EXPECT_EQ(snapshot(), before) << "no empty drawn file";
  exec("DROP TRIGGER stop_feature");
  EXPECT_EQ(*store_.add_drawn_boundary(id, feature("a", 1.0, 1.0)), 0u);
  EXPECT_EQ(*store_.add_drawn_boundary(id, feature("b", 2.0, 1.0)), 1u);
  // The query isn't limited to one layer, so it also shows that the second feature reused the
  // first one's file and that the other three layers got none.
  EXPECT_EQ(rows("SELECT file_idx, source_path, display_name, row_count FROM source_file"),
            "1|(drawn)|Drawn features|2\n");
}

TEST_F(BoundariesTest, OneFeaturesGeometryAsStored) {
  const LayerId id = fourth_layer();
  ASSERT_EQ(id.value, 4);
  const BoundaryFeature stored = feature("a", 1.0, 1.0);
  ASSERT_TRUE(store_.add_boundary(id, drawn(id), stored));
  auto read = store_.read_boundary_geometry(id, 0);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, stored.geom_wkb);
  // A zero-length blob still belongs to an existing feature, so the read succeeds with no bytes,
  // unlike the missing feature below.
  exec("UPDATE boundary_feature SET geom_wkb = X''");
  EXPECT_EQ(store_.read_boundary_geometry(id, 0)->size(), 0u);
  auto missing = store_.read_boundary_geometry(id, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid input: boundary feature (4, 1) not found");
  // Layer 3 exists but has no features, so the geometry of layer 4's feature 0 must not be
  // returned for it.
  EXPECT_FALSE(store_.read_boundary_geometry(LayerId{3}, 0));
}

}  // namespace
}  // namespace korv
