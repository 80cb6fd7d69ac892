/*
 * Checks how the store edits plume shapes and the data derived from them: flow rates and planes. A
 * shape lives in several tables at once, as a plume row, an R*Tree entry, its planes and a share
 * of its file's row count, and the tests check that these move together. Failure cases take a text
 * snapshot of those tables, provoke an error with a missing idx or a temporary trigger, and
 * require an identical snapshot afterwards. Most tests work in layer 4, so a mix-up of layer id,
 * file number and shape idx would show.
 */
#include <gtest/gtest.h>

#include <vector>

#include "storage/plumes.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

class PlumesTest : public testing::StoreTest {
 protected:
  // The box spans 0.5 degrees of latitude and 0.25 of longitude. With the latitudes used here all
  // bounds are exact floats, so the R*Tree keeps them unchanged and they can be compared for
  // equality. The three geometry bytes are too short for real WKB; the tests rely on the store not
  // parsing them.
  static PlumeRow shape(std::optional<std::string> name, double lat) {
    PlumeRow row;
    row.name = std::move(name);
    row.geom_wkb = {std::byte{1}, std::byte{3}, std::byte{7}};
    row.min_lat = lat;
    row.max_lat = lat + 0.5;
    row.min_lon = 8.0;
    row.max_lon = 8.25;
    return row;
  }
  // The leading 0 does not choose the shape: replace_plume_planes takes the idx as an argument.
  // The tag makes each plane's bytes distinguishable.
  static PlumePlaneRecord plane(double q, bool signal, std::byte tag) {
    return PlumePlaneRecord{0, q, signal, {std::byte{1}, std::byte{2}, tag}};
  }
  // All five values differ, so a swapped column would show in the tests that read them back.
  static constexpr PlumeFlowRate kRate{1.5, 2.0, 0.5, 3.0, 12.0};

  // Layers 1 to 4; the fourth gets `shapes` shapes in its drawn file.
  LayerId fourth_layer(int shapes) {
    // The shapes get idx 0, 1, 2 and so on, at latitudes 50, 51, 52. The drawn file, number 1 in
    // this layer, is created even when no shapes are asked for.
    LayerId id{};
    for (int i = 1; i <= 4; ++i) id = layer("p" + std::to_string(i), LayerKind::Plumes);
    auto file = store_.drawn_features_file(id);
    for (int i = 0; i < shapes; ++i) {
      auto added = store_.add_plume(id, *file, shape("s" + std::to_string(i), 50.0 + i));
      if (!added) throw std::runtime_error(added.error().display());
    }
    return id;
  }

  // Each query has a fixed order, so equal table contents give equal text whatever order the rows
  // were written in.
  std::string snapshot() {
    return rows("SELECT * FROM plume ORDER BY layer_id, idx") +
           rows("SELECT layer_id, plume_idx, seq, q_kg_per_hour, with_signal, hex(geom_wkb) FROM "
                "plume_plane ORDER BY 1, 2, 3") +
           rows("SELECT * FROM plume_rtree ORDER BY id") +
           rows("SELECT layer_id, file_idx, row_count FROM source_file ORDER BY 1, 2");
  }
};

// The next idx is one above the highest left, so deleting shape 1 of {0, 1} frees 1 for the next
// add. The file's row count follows each edit: 1, 2, 1, 2.
TEST_F(PlumesTest, EditsNumberFromZeroAndKeepTheCount) {
  const LayerId id = fourth_layer(0);
  const std::uint32_t file = *store_.drawn_features_file(id);
  PlumeRow with_rates = shape("a", 50.0);
  with_rates.flow_rate_kg_per_hour = 9.0;  // ignored by add
  EXPECT_EQ(*store_.add_plume(id, file, with_rates), 0u);
  EXPECT_EQ(*store_.add_plume(id, file, shape(std::nullopt, 51.0)), 1u);
  ASSERT_TRUE(store_.delete_plume(id, 1));
  EXPECT_EQ(*store_.add_plume(id, file, shape("again", 52.0)), 1u);
  auto read = store_.read_plumes_indexed(id);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].row.flow_rate_kg_per_hour, std::nullopt);
  EXPECT_EQ(count("SELECT row_count FROM source_file WHERE layer_id = 4"), 2);
  // The count is forced out of step with the two rows to show that deleting a shape stops at 0 and
  // doesn't go to -1.
  exec("UPDATE source_file SET row_count = 0");
  ASSERT_TRUE(store_.delete_plume(id, 0));
  EXPECT_EQ(count("SELECT row_count FROM source_file WHERE layer_id = 4"), 0);
}

// Shape 0 exists in the layer, so a statement that ignored the idx would change it and alter the
// snapshot.
TEST_F(PlumesTest, MissingShapeIsNamedAndNothingChanges) {
  const LayerId id = fourth_layer(1);
  ASSERT_EQ(id.value, 4);
  const std::string before = snapshot();
  const std::expected<void, CoreError> failures[] = {
      store_.update_plume(id, 9, shape("x", 1.0)),
      store_.delete_plume(id, 9),
      store_.set_plume_flow_rate(id, 9, kRate),
      store_.set_plume_flow_rate(id, 9, std::nullopt),
  };
  // The calls have already run, in order, while the array was filled; this loop only looks at
  // their results.
  for (const auto& failed : failures) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "invalid input: plume feature (4, 9) not found");
  }
  EXPECT_EQ(snapshot(), before);
}

// The new row carries no rates, yet the stored ones must survive: an update writes name, geometry
// and box, and leaves derived data alone.
TEST_F(PlumesTest, UpdateKeepsRatesAndPlanesAndMovesTheBox) {
  const LayerId id = fourth_layer(1);
  ASSERT_TRUE(store_.set_plume_flow_rate(id, 0, kRate));
  ASSERT_TRUE(store_.replace_plume_planes(id, 0, {plane(1.0, true, std::byte{9})}));
  PlumeRow moved = shape("renamed", 60.0);
  ASSERT_TRUE(store_.update_plume(id, 0, moved));
  auto read = store_.read_plumes(id);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].name, "renamed");
  EXPECT_EQ((*read)[0].min_lat, 60.0);
  EXPECT_EQ((*read)[0].flow_rate_spread_pct, 12.0);
  EXPECT_EQ((*read)[0].flow_rate_min_kg_per_hour, 0.5);
  EXPECT_EQ(store_.read_plume_planes(id)->size(), 1u);

  // Passing no rate clears all five columns, not just the main one.
  ASSERT_TRUE(store_.set_plume_flow_rate(id, 0, std::nullopt));
  EXPECT_EQ(rows("SELECT flow_rate_kg_per_hour, flow_rate_mean_kg_per_hour, "
                 "flow_rate_min_kg_per_hour, flow_rate_max_kg_per_hour, flow_rate_spread_pct "
                 "FROM plume"),
            "NULL|NULL|NULL|NULL|NULL\n");
}

// The list replaces the old planes completely, and seq is the position in the list from 0. Going
// from three planes to one therefore leaves only seq 0, and an empty list leaves none.
TEST_F(PlumesTest, ReplacePlanes) {
  const LayerId id = fourth_layer(3);
  const std::string planes_of_0 =
      "SELECT seq, q_kg_per_hour FROM plume_plane WHERE layer_id = 4 AND plume_idx = 0 ORDER BY seq";
  ASSERT_TRUE(store_.replace_plume_planes(
      id, 0, {plane(1.0, true, std::byte{1}), plane(2.0, false, std::byte{2}),
              plane(3.0, true, std::byte{3})}));
  EXPECT_EQ(rows(planes_of_0), "0|1.0\n1|2.0\n2|3.0\n");
  ASSERT_TRUE(store_.replace_plume_planes(id, 0, {plane(7.0, false, std::byte{7})}));
  EXPECT_EQ(rows(planes_of_0), "0|7.0\n");
  ASSERT_TRUE(store_.replace_plume_planes(id, 0, {}));
  EXPECT_EQ(rows(planes_of_0), "");

  const std::string before = snapshot();
  // For a missing shape the outcome depends on the list: a plane to insert gives a storage error,
  // while an empty list has nothing to insert and succeeds.
  auto missing = store_.replace_plume_planes(id, 9, {plane(1.0, true, std::byte{1})});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CoreError::Storage>());
  EXPECT_TRUE(store_.replace_plume_planes(id, 9, {}));
  EXPECT_EQ(snapshot(), before);

  ASSERT_TRUE(store_.replace_plume_planes(id, 1, {plane(5.0, true, std::byte{5})}));
  // The trigger lets the new plane with seq 0 through and stops seq 1, so the call fails halfway.
  // The shape's old plane, with rate 5.0, must then still be there.
  exec("CREATE TEMP TRIGGER second_plane BEFORE INSERT ON plume_plane WHEN NEW.seq = 1 BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END");
  const std::string kept = snapshot();
  EXPECT_FALSE(store_.replace_plume_planes(
      id, 1, {plane(1.0, true, std::byte{1}), plane(2.0, true, std::byte{2})}));
  EXPECT_EQ(snapshot(), kept) << "the old planes stay";
}

// Shape 2 is written before shape 0, so insertion order can't pass for the expected order by shape
// and then seq.
TEST_F(PlumesTest, PlanesAreReadByShapeThenSeq) {
  const LayerId id = fourth_layer(3);
  ASSERT_TRUE(store_.replace_plume_planes(id, 2, {plane(20.0, false, std::byte{20}),
                                                  plane(21.0, true, std::byte{21})}));
  ASSERT_TRUE(store_.replace_plume_planes(id, 0, {plane(0.5, false, std::byte{0}),
                                                  plane(1.5, false, std::byte{1})}));
  // The plane was written without signal. Any nonzero stored value reads as true, so the second
  // expected flag is true.
  exec("UPDATE plume_plane SET with_signal = 5 WHERE plume_idx = 0 AND seq = 1");
  auto planes = store_.read_plume_planes(id);
  ASSERT_TRUE(planes) << planes.error().display();
  ASSERT_EQ(planes->size(), 4u);
  const std::uint32_t shapes[] = {0, 0, 2, 2};
  const double qs[] = {0.5, 1.5, 20.0, 21.0};
  const bool signals[] = {false, true, false, true};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*planes)[i].plume_idx, shapes[i]);
    EXPECT_EQ((*planes)[i].q_kg_per_hour, qs[i]);
    EXPECT_EQ((*planes)[i].with_signal, signals[i]);
  }
  EXPECT_EQ((*planes)[2].geom_wkb, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{20}}));
}

// Reading shapes needs their R*Tree entry, so removing the entry of shape 1 by hand hides that
// shape although its row remains.
TEST_F(PlumesTest, DeleteTakesPlanesAndEntry) {
  const LayerId id = fourth_layer(2);
  ASSERT_TRUE(store_.replace_plume_planes(id, 0, {plane(1.0, true, std::byte{1})}));
  exec("DELETE FROM plume_rtree WHERE id = " + std::to_string(rtree_entry_id(id, 1)));
  EXPECT_EQ(store_.read_plumes(id)->size(), 1u) << "a shape without an entry is left out";
  ASSERT_TRUE(store_.delete_plume(id, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM plume_plane"), 0);
  // Shape 1 lost its entry above, so removing the entry of shape 0 leaves the tree empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM plume_rtree"), 0);
  EXPECT_TRUE(store_.read_plumes_indexed(LayerId{77})->empty());
  EXPECT_TRUE(store_.read_plume_planes(LayerId{77})->empty());
}

TEST_F(PlumesTest, ResetClearsEveryListedShapeOrNone) {
  const LayerId id = fourth_layer(3);
  for (std::uint32_t idx = 0; idx < 3; ++idx) {
    ASSERT_TRUE(store_.set_plume_flow_rate(id, idx, kRate));
    ASSERT_TRUE(store_.replace_plume_planes(id, idx, {plane(idx + 1.0, true, std::byte{9})}));
  }
  const std::string rates = "SELECT idx, flow_rate_kg_per_hour FROM plume ORDER BY idx";
  const std::string planes = "SELECT plume_idx FROM plume_plane ORDER BY plume_idx";

  // A missing shape anywhere in the list clears nothing, also not the shapes
  // before it; so does a failure while removing a later shape's planes.
  const std::string before = snapshot();
  // Shape 2 is valid and comes first, so a version that cleared while checking would already have
  // changed it.
  auto missing = store_.reset_plume_derived(id, std::vector<std::uint32_t>{2, 9});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid input: plume feature (4, 9) not found");
  EXPECT_EQ(snapshot(), before);
  // The trigger guards only the planes of shape 1, so shape 0, earlier in the list, can be cleared
  // before the call fails and must be restored.
  exec("CREATE TEMP TRIGGER keep_planes BEFORE DELETE ON plume_plane WHEN OLD.plume_idx = 1 "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto refused = store_.reset_plume_derived(id, std::vector<std::uint32_t>{0, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "storage error: injected");
  EXPECT_EQ(snapshot(), before);
  exec("DROP TRIGGER keep_planes");

  // An empty list means no shapes, not all of them.
  ASSERT_TRUE(store_.reset_plume_derived(id, {}));
  EXPECT_EQ(snapshot(), before);
  // Order and repeats don't matter: the second 2 finds nothing left to clear and still succeeds.
  // Shape 1 is not listed and keeps both its rate of 1.5 and its plane.
  ASSERT_TRUE(store_.reset_plume_derived(id, std::vector<std::uint32_t>{2, 0, 2}));
  EXPECT_EQ(rows(rates), "0|NULL\n1|1.5\n2|NULL\n");
  EXPECT_EQ(rows(planes), "1\n");
  EXPECT_EQ(rows("SELECT flow_rate_mean_kg_per_hour, flow_rate_min_kg_per_hour, "
                 "flow_rate_max_kg_per_hour, flow_rate_spread_pct FROM plume WHERE idx = 2"),
            "NULL|NULL|NULL|NULL\n");
}

// When the shape insert is refused, the call must leave the shape tables and the file rows as they
// were.
TEST_F(PlumesTest, DrawnShapeAndItsFileAreOneTransaction) {
  const LayerId id = fourth_layer(0);
  exec("CREATE TEMP TRIGGER stop_shape BEFORE INSERT ON plume BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END");
  // The snapshot holds only the numbers and counts of files, so the full file rows are added to
  // the comparison.
  const std::string before = snapshot() + rows("SELECT * FROM source_file");
  auto refused = store_.add_drawn_plume(id, shape("a", 50.0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "storage error: injected");
  EXPECT_EQ(snapshot() + rows("SELECT * FROM source_file"), before) << "no empty drawn file";
  exec("DROP TRIGGER stop_shape");
  // Both shapes go into drawn file 1, which fourth_layer has already created. They get idx 0 and 1
  // and bring its row count to 2.
  EXPECT_EQ(*store_.add_drawn_plume(id, shape("a", 50.0)), 0u);
  EXPECT_EQ(*store_.add_drawn_plume(id, shape("b", 51.0)), 1u);
  EXPECT_EQ(rows("SELECT file_idx, source_path, display_name, row_count FROM source_file "
                 "WHERE layer_id = 4"),
            "1|(drawn)|Drawn features|2\n");
}

}  // namespace
}  // namespace korv
