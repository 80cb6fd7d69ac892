/*
 * Tests the queries that feed map tiles: the count in a box, raw points with a stride, the top N
 * by value and the grid of aggregated cells. The fixture fills one layer with points whose value
 * and altitude are computed from their idx, so a test can recover the idx from a returned lat and
 * work out what the row should hold. Tests that need other data add a layer of their own beside
 * it. The last test runs no tile query but inspects the query plans of the statements.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "storage/point_query.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/point_layer_testing.hpp"

namespace korv {
namespace {

// 1000 points of one layer on a diagonal; idx is recoverable from lat.
// Every idx ≡ 7 (mod 100) has a NULL value; altitude runs against value.
class SensorTilesTest : public testing::PointLayerTest {
 protected:
  static constexpr int kPoints = 1000;

  // Steps of 1/1024 are exact in binary, so box edges built with lat_of equal the stored
  // coordinates without rounding. For idx 100 lat is 10.09765625, and idx_of gives (lat - 10) *
  // 1024 = 100 back.
  static double lat_of(int idx) { return 10.0 + idx / 1024.0; }
  static int idx_of(double lat) { return static_cast<int>(std::lround((lat - 10.0) * 1024.0)); }
  static bool null_value(int idx) { return idx % 100 == 7; }

  void SetUp() override {
    dense_ = layer("dense");
    empty_file(dense_);
    // One transaction holds all the inserts; outside of one, SQLite would commit every statement
    // by itself.
    exec("BEGIN");
    for (int i = 0; i < kPoints; ++i) {
      // Value peaks at idx 999 with 1498.5 and altitude at idx 0 with 5000, so a query that ranks
      // by the wrong column returns the wrong end of the diagonal.
      insert_raw(dense_, {.idx = i,
                          .lat = lat_of(i),
                          .lon = 20.0 + i / 1024.0,
                          .value = null_value(i) ? std::nullopt : std::optional<double>(i * 1.5),
                          .altitude = 5000.0 - i});
    }
    exec("COMMIT");
  }

  // The edges lie exactly on the first and last point, so getting all 1000 points back requires a
  // box that includes its borders.
  LayerBbox dense_box() const {
    return {lat_of(0), lat_of(kPoints - 1), 20.0, 20.0 + (kPoints - 1) / 1024.0};
  }

  LayerId dense_;
};

TEST_F(SensorTilesTest, EmptyBoxAndUnknownLayerGiveNothing) {
  const LayerBbox nowhere{-50.0, -49.0, 100.0, 101.0};
  struct Case {
    const char* name;
    LayerId layer;
    LayerBbox box;
  };
  // The third id, 2^40, is too large to be packed into an entry id; it must read as a layer
  // without points, not as an error.
  const Case cases[] = {{"box without points", dense_, nowhere},
                        {"unknown layer", LayerId{999}, dense_box()},
                        {"unpackable layer id", LayerId{std::int64_t{1} << 40}, dense_box()}};
  for (const Case& c : cases) {
    EXPECT_EQ(*store_.count_sensor_points_in_bbox(c.layer, c.box), 0) << c.name;
    EXPECT_TRUE(store_.query_sensor_tile_raw(c.layer, c.box, 1, ColorAttribute::Value)->empty())
        << c.name;
    EXPECT_TRUE(store_.query_sensor_tile_top_n(c.layer, c.box, 256, ColorAttribute::Value)->empty())
        << c.name;
    EXPECT_TRUE(store_.query_sensor_tile_grid(c.layer, c.box, 0.01, ColorAttribute::Value)->empty())
        << c.name;
  }
}

TEST_F(SensorTilesTest, RawPointsAndStride) {
  // A box holding idx 100..199 exactly (edges on points).
  const LayerBbox part{lat_of(100), lat_of(199), 20.0, 30.0};
  auto count = store_.count_sensor_points_in_bbox(dense_, part);
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 100);

  struct Case {
    std::uint32_t stride;
    std::size_t expected;
  };
  // Strides 0 and 1 both keep all 100 points. Stride 3 keeps the idx divisible by 3, from 102 to
  // 198, which makes (198 - 102) / 3 + 1 = 33.
  for (const Case c : {Case{0, 100}, Case{1, 100}, Case{3, 33}}) {
    auto raw = store_.query_sensor_tile_raw(dense_, part, c.stride, ColorAttribute::Value);
    ASSERT_TRUE(raw) << raw.error().display();
    EXPECT_EQ(raw->size(), c.expected) << "stride " << c.stride;
    for (const auto& [point, file_idx] : *raw) {
      const int idx = idx_of(point.lat);
      // The guard also keeps the modulo from dividing by a stride of 0.
      if (c.stride >= 2) {
        EXPECT_EQ(idx % c.stride, 0) << idx;
      }
      EXPECT_EQ(point.value.has_value(), !null_value(idx)) << idx;
      if (point.value) {
        EXPECT_EQ(*point.value, idx * 1.5);
      }
      EXPECT_EQ(file_idx, 1u);
      EXPECT_EQ(point.altitude, std::nullopt) << "only the chosen column is read";
    }
  }
}

TEST_F(SensorTilesTest, TopNIsDescendingWithoutNulls) {
  // Ten of the 1000 values are NULL, which leaves 990 to rank. The best 256 run from idx 999 down
  // to 742, passing over the NULLs at 907 and 807.
  auto top = store_.query_sensor_tile_top_n(dense_, dense_box(), 256, ColorAttribute::Value);
  ASSERT_TRUE(top) << top.error().display();
  ASSERT_EQ(top->size(), 256u);
  for (std::size_t i = 0; i < top->size(); ++i) {
    ASSERT_TRUE((*top)[i].first.value);
    if (i > 0) {
      EXPECT_GE(*(*top)[i - 1].first.value, *(*top)[i].first.value);
    }
  }
  EXPECT_EQ(*top->front().first.value, 999 * 1.5);

  const LayerId small = layer("small");
  write_points(small, 100);
  // Values become 0 to 99, so both ends of the result are known; the layer filter leaves the dense
  // layer as it was. With 100 points and a limit of 256, all of them come back.
  exec("UPDATE sensor_point SET value = idx WHERE layer_id = " + std::to_string(small.value));
  auto all = store_.query_sensor_tile_top_n(small, kWorld, 256, ColorAttribute::Value);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().first.value, 99.0);
  EXPECT_EQ(all->back().first.value, 0.0);
}

TEST_F(SensorTilesTest, AltitudeIsTheChosenColumn) {
  auto raw = store_.query_sensor_tile_raw(dense_, dense_box(), 1, ColorAttribute::Altitude);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), static_cast<std::size_t>(kPoints));
  for (const auto& [point, file_idx] : *raw) {
    // The chosen column arrives in point.value whichever it is. Rows with a NULL value are checked
    // as well: idx 7 must give 4993.
    EXPECT_EQ(point.value, 5000.0 - idx_of(point.lat));
  }
  auto top = store_.query_sensor_tile_top_n(dense_, dense_box(), 1, ColorAttribute::Altitude);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->front().first.value, 5000.0);
  // Cells of 10 degrees are wide enough for the whole diagonal, which spans less than one degree
  // and crosses no cell border, so one cell holds every point.
  auto grid = store_.query_sensor_tile_grid(dense_, dense_box(), 10.0, ColorAttribute::Altitude);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->size(), 1u);
  EXPECT_EQ(grid->front().max_value, 5000.0);
  EXPECT_EQ(grid->front().count, kPoints);
}

TEST_F(SensorTilesTest, GridCellsAtTheAntimeridianAndAllNullCells) {
  const LayerId edge = layer("edge");
  empty_file(edge);
  insert_raw(edge, {.idx = 0, .lat = 0.0, .lon = -180.0, .value = 2.0});
  insert_raw(edge, {.idx = 1, .lat = 0.0, .lon = 179.9995});
  insert_raw(edge, {.idx = 2, .lat = 0.0, .lon = 179.9995});
  // Cells count from -180 and -90: lon -180 gives cx 0, lat 0 gives 90 / 0.001 = 90000, and lon
  // 179.9995 gives 359999.5, cut to 359999. The points are 0.0005 degrees apart across the
  // antimeridian but stay in separate cells, as cx does not wrap.
  auto grid = store_.query_sensor_tile_grid(edge, kWorld, 0.001, ColorAttribute::Value);
  ASSERT_TRUE(grid) << grid.error().display();
  ASSERT_EQ(grid->size(), 2u);
  // Sorting by cx makes the checks below independent of the order in which the query returns its
  // cells.
  std::sort(grid->begin(), grid->end(), [](const GridCell& a, const GridCell& b) { return a.cx < b.cx; });
  EXPECT_EQ((*grid)[0].cx, 0);
  EXPECT_EQ((*grid)[0].cy, 90000);
  EXPECT_EQ((*grid)[0].max_value, 2.0);
  EXPECT_EQ((*grid)[0].count, 1);
  EXPECT_EQ((*grid)[1].cx, 359999);
  EXPECT_EQ((*grid)[1].max_value, std::nullopt) << "every value of the cell is NULL";
  // The count covers points, not values, so two points without a value still count as 2.
  EXPECT_EQ((*grid)[1].count, 2);
  EXPECT_NEAR((*grid)[1].mean_lon, 179.9995, 1e-9);
  EXPECT_EQ((*grid)[1].alt, std::nullopt);
}

TEST_F(SensorTilesTest, NonPositiveCellSizeFailsBeforeReading) {
  // The unpackable id would otherwise answer empty without reading.
  for (LayerId id : {dense_, LayerId{std::int64_t{1} << 40}}) {
    // NaN is in the list because it compares false with everything: a test for cell <= 0 would let
    // it through, while requiring cell > 0 refuses it.
    for (double cell : {0.0, -1.0, std::nan("")}) {
      auto grid = store_.query_sensor_tile_grid(id, dense_box(), cell, ColorAttribute::Value);
      ASSERT_FALSE(grid) << cell;
      EXPECT_EQ(grid.error().display(), "invalid input: cell_size_deg must be positive");
    }
  }
}

TEST_F(SensorTilesTest, JoinsReadOnlyTheCoveringIndex) {
  const std::string statements[] = {point_query::tile_raw_sql(ColorAttribute::Value, false),
                                    point_query::tile_raw_sql(ColorAttribute::AltTtf, true),
                                    point_query::tile_top_n_sql(ColorAttribute::Altitude),
                                    point_query::tile_grid_sql(ColorAttribute::Value)};
  for (const std::string& sql : statements) {
    // EXPLAIN QUERY PLAN reports how SQLite would run a statement without running it. COVERING
    // means that the index alone supplies the columns needed, so a query that starts to use a
    // column outside idx_sensor_agg fails here.
    const std::string plan = rows("EXPLAIN QUERY PLAN " + sql);
    EXPECT_NE(plan.find("USING COVERING INDEX idx_sensor_agg"), std::string::npos)
        << sql << "\n" << plan;
  }
}

}  // namespace
}  // namespace korv
