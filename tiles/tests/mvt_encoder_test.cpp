// The encoders' tiles, read back with the test's own wire-format reader.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/tests/sensor_point_testing.hpp"
#include "tiles/mvt_encoder.hpp"
#include "tiles/tests/mvt_reader.hpp"

namespace korv {
namespace {

using testing::MvtLayer;
using testing::MvtValue;
using testing::only_layer;
using testing::sensor_point;

// Zoom 0 has a single tile, so test points can lie almost anywhere on the map and still belong to
// it.
constexpr TileAddress kWorldTile{0, 0, 0};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TilePoint raw(double lat, double lon, std::uint32_t file_idx, std::optional<double> value = {},
              std::optional<double> altitude = {}) {
  return {sensor_point(lat, lon, value, altitude), file_idx};
}

// Sets the grid position and the count; the other fields keep their defaults, so a test adds a
// value itself when it needs one.
GridCell cell(std::int64_t cx, std::int64_t cy, std::int64_t count) {
  GridCell c;
  c.cx = cx;
  c.cy = cy;
  c.count = count;
  return c;
}

// Raw tiles encoded through here also have their reported feature count held against the decoded
// one.
MvtLayer encode_raw(const std::vector<TilePoint>& points, TileAddress tile = kWorldTile) {
  auto encoded = encode_raw_sensor_layer(tile, points, kTileExtent);
  EXPECT_TRUE(encoded.has_value());
  MvtLayer layer = only_layer(encoded->bytes);
  EXPECT_EQ(encoded->feature_count, layer.features.size());
  return layer;
}

MvtValue uint_value(std::uint64_t v) { return MvtValue{MvtValue::Type::Uint, v, 0.0, {}}; }
MvtValue double_value(double v) { return MvtValue{MvtValue::Type::Double, 0, v, {}}; }

TEST(MvtEncoder, WritesOneSensorLayerOfPointFeaturesWithoutIds) {
  const MvtLayer layer = encode_raw({raw(0.0, 0.0, 1, 2.5, 100.0), raw(10.0, 20.0, 2)});
  EXPECT_EQ(layer.name, "sensor");
  EXPECT_EQ(layer.version, 2u);
  EXPECT_EQ(layer.extent, 4096u);
  ASSERT_EQ(layer.features.size(), 2u);
  for (const auto& feature : layer.features) {
    EXPECT_FALSE(feature.id.has_value());
    EXPECT_EQ(feature.type, 1u);  // POINT
    // One point is a command and two zigzag offsets. The command packs id and count: MoveTo is 1,
    // used once, so 1 | (1 << 3) = 9.
    ASSERT_EQ(feature.geometry.size(), 3u);
    EXPECT_EQ(feature.geometry[0], 9u);  // one MoveTo
  }
  // Latitude 0, longitude 0 is the middle of the world tile: 4096 / 2 = 2048.
  EXPECT_EQ(layer.features[0].x(), 2048);
  EXPECT_EQ(layer.features[0].y(), 2048);
}

// An empty tile still carries a named layer with version and extent, not zero bytes, and its key
// and value tables are empty.
TEST(MvtEncoder, NoInputGivesTheLayerWithNothingInIt) {
  auto raw_tile = encode_raw_sensor_layer(kWorldTile, {}, kTileExtent);
  auto grid_tile = encode_aggregated_sensor_layer(kWorldTile, {}, kTileExtent);
  for (const auto* encoded : {&raw_tile, &grid_tile}) {
    ASSERT_TRUE(encoded->has_value());
    EXPECT_EQ((*encoded)->feature_count, 0u);
    const MvtLayer layer = only_layer((*encoded)->bytes);
    EXPECT_EQ(layer.name, "sensor");
    EXPECT_EQ(layer.version, 2u);
    EXPECT_EQ(layer.extent, 4096u);
    EXPECT_TRUE(layer.features.empty());
    EXPECT_TRUE(layer.keys.empty());
    EXPECT_TRUE(layer.values.empty());
  }
}

// The first point has no value, so alt takes key index 1 and value comes third. The second point's
// tags still run file_idx, value, alt, that is key indexes 0, 2, 1: tag order does not follow the
// key table.
TEST(MvtEncoder, RawTagsKeepTheirOrderAndKeysEnterAtFirstUse) {
  const MvtLayer layer = encode_raw({raw(1.0, 1.0, 4, std::nullopt, 50.0), raw(2.0, 2.0, 4, 7.5, 60.0)});
  EXPECT_EQ(layer.keys, (std::vector<std::string>{"file_idx", "alt", "value"}));
  EXPECT_EQ(layer.tag_keys(layer.features[0]), (std::vector<std::string>{"file_idx", "alt"}));
  EXPECT_EQ(layer.tag_keys(layer.features[1]), (std::vector<std::string>{"file_idx", "value", "alt"}));
  EXPECT_EQ(layer.property(layer.features[1], "value"), double_value(7.5));
  EXPECT_EQ(layer.property(layer.features[1], "alt"), double_value(60.0));
  EXPECT_EQ(layer.property(layer.features[0], "file_idx"), uint_value(4));
}

TEST(MvtEncoder, ValuesAreSharedOnlyBySameTypeAndEqualValue) {
  const MvtLayer layer = encode_raw({raw(1.0, 1.0, 5), raw(2.0, 2.0, 5), raw(3.0, 3.0, 6, 5.0)});
  // uint 5, uint 6, double 5.0: the two points of file 5 share one entry.
  EXPECT_EQ(layer.values, (std::vector<MvtValue>{uint_value(5), uint_value(6), double_value(5.0)}));
  // Equal tags mean both features point at the same key and value entries.
  EXPECT_EQ(layer.features[0].tags, layer.features[1].tags);
}

// NaN and infinite altitudes lose their tag but not their feature, and identical points are not
// merged.
TEST(MvtEncoder, NonFiniteAltitudeIsLeftOutAndRepeatedPointsStay) {
  const TilePoint twice = raw(1.0, 1.0, 1, 3.0, kNaN);
  const MvtLayer layer = encode_raw({twice, twice, raw(2.0, 2.0, 1, 3.0, kInf)});
  ASSERT_EQ(layer.features.size(), 3u);
  for (const auto& feature : layer.features) EXPECT_FALSE(layer.property(feature, "alt"));
  EXPECT_EQ(layer.features[0].geometry, layer.features[1].geometry);
}

TEST(MvtEncoder, CellsAreWrittenByCxThenCyAndTheInputStaysAsGiven) {
  const std::vector<GridCell> cells = {cell(2, 1, 21), cell(1, 5, 15), cell(1, 2, 12)};
  std::vector<GridCell> given = cells;
  // A value on each cell makes the value tag appear next to the count.
  for (GridCell& c : given) c.max_value = 1.0 * c.count;
  auto encoded = encode_aggregated_sensor_layer(kWorldTile, given, kTileExtent);
  ASSERT_TRUE(encoded.has_value());
  const MvtLayer layer = only_layer(encoded->bytes);
  std::vector<std::uint64_t> counts;
  for (const auto& feature : layer.features) {
    counts.push_back(layer.property(feature, "count")->uint_value);
    EXPECT_EQ(layer.tag_keys(feature), (std::vector<std::string>{"count", "value"}));
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{12, 15, 21}));
  // The encoder has to sort something other than the caller's vector: its first and last cells are
  // still where they were.
  EXPECT_EQ(given[0].cx, 2);
  EXPECT_EQ(given[2].cy, 2);
}

TEST(MvtEncoder, ProjectionDropsOrClampsAtTheTileEdges) {
  constexpr double kUnitDeg = 360.0 / 4096.0;  // one tile unit of longitude at z0
  struct Case {
    const char* name;
    double lat;
    double lon;
    std::optional<std::int64_t> x;  // none: dropped
    std::optional<std::int64_t> y;
  };
  // The cut lies between neighbouring cases. At 85.06 the point is about 1.2 units above the top
  // edge and goes; at 85.0511 it is within a hundredth of a unit of the edge and stays. To the
  // west, x = -0.4 is written as 0 while x = -0.6 is dropped.
  const Case cases[] = {
      {"85.06 lies north of the tile", 85.06, 0.0, std::nullopt, std::nullopt},
      {"85.0511 lands on the top edge", 85.0511, 0.0, 2048, 0},
      {"the south pole does not project", -90.0, 0.0, std::nullopt, std::nullopt},
      {"the north pole does not project", 90.0, 0.0, std::nullopt, std::nullopt},
      {"0.4 units west is clamped", 0.0, -180.0 - 0.4 * kUnitDeg, 0, 2048},
      {"0.6 units west is dropped", 0.0, -180.0 - 0.6 * kUnitDeg, std::nullopt, std::nullopt},
      {"a non-number is dropped", kNaN, 0.0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MvtLayer layer = encode_raw({raw(c.lat, c.lon, 1)});
    if (!c.x) {
      EXPECT_TRUE(layer.features.empty());
      continue;
    }
    ASSERT_EQ(layer.features.size(), 1u);
    EXPECT_EQ(layer.features[0].x(), *c.x);
    EXPECT_EQ(layer.features[0].y(), *c.y);
  }
}

}  // namespace
}  // namespace korv
