// The in-memory selection through the index against the plain walk over
// every point, and the sampling rules shared by both sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/saturating_cast.hpp"
#include "core/tests/sensor_point_testing.hpp"
#include "tiles/point_index.hpp"
#include "tiles/tile_geometry.hpp"
#include "tiles/tile_select.hpp"

namespace korv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr ColorAttribute kAttributes[] = {ColorAttribute::Value, ColorAttribute::Altitude,
                                          ColorAttribute::AltTtf};

using testing::sensor_point;

SensorColumns columns_of(const std::vector<SensorPointRecord>& rows) {
  SensorColumns columns;
  std::uint32_t file = 1;
  for (const auto& row : rows) columns.push(row, file++ % 3 + 1);
  return columns;
}

// The walk over every point, as the tile rules state it.
struct Walk {
  std::vector<std::uint32_t> inside;
  std::vector<TilePoint> sampled;
  std::vector<double> top_values;  // sorted, as a multiset
  std::map<std::pair<std::int64_t, std::int64_t>, GridCell> cells;
};

// Both ends are inclusive, which puts an edge point in both tiles, and a NaN coordinate fails its
// comparisons.
bool walk_in_box(const SensorColumns& c, std::size_t i, const LayerBbox& box) {
  return box.min_lat <= c.lat[i] && c.lat[i] <= box.max_lat && box.min_lon <= c.lon[i] &&
         c.lon[i] <= box.max_lon;
}

// Works out the expected result by brute force: the rows in the box, then the thinned list and the
// largest readings, then the grid cells. It uses no index, so it can serve as the reference for
// select_raw_points and select_grid_cells.
Walk walk(const SensorColumns& c, ColorAttribute attr, const LayerBbox& box, double cell) {
  Walk w;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (walk_in_box(c, i, box)) w.inside.push_back(static_cast<std::uint32_t>(i));
  }
  const std::size_t u = w.inside.size();
  // 40000 points give stride 2 and 80000 give stride 3. The position p below counts points in the
  // box, not rows of the layer.
  const std::size_t stride = u / 40000 + 1;
  for (std::size_t p = 0; p < u; ++p) {
    if (u < 40000 || p % stride == 0) w.sampled.push_back(sensor_tile_point_from_columns(c, attr, w.inside[p]));
  }
  // Once the list is thinned, up to 256 of the largest finite readings are added, so thinning
  // cannot lose the peaks. They may repeat points already sampled.
  if (u >= 40000) {
    std::vector<double> finite;
    for (std::uint32_t i : w.inside) {
      const float v = c.attribute_value(attr, i);
      if (std::isfinite(v)) finite.push_back(v);
    }
    std::sort(finite.begin(), finite.end(), std::greater<>());
    finite.resize(std::min<std::size_t>(finite.size(), 256));
    // Ascending again, to match the sorted readings of the selection. With ties at the cut, which
    // points make it is open, but their values are not.
    std::sort(finite.begin(), finite.end());
    w.top_values = finite;
  }
  struct Acc { std::optional<double> largest, alt; double lon = 0, lat = 0; std::int64_t n = 0; };
  std::map<std::pair<std::int64_t, std::int64_t>, Acc> acc;
  for (std::uint32_t i : w.inside) {
    Acc& a = acc[{saturating_i64((c.lon[i] + 180.0) / cell), saturating_i64((c.lat[i] + 90.0) / cell)}];
    // Sums run in row order. The means are compared bit for bit, and floating-point addition
    // depends on order, so the selection has to add in the same order.
    a.lon += c.lon[i];
    a.lat += c.lat[i];
    const float v = c.attribute_value(attr, i);
    // The strict comparison keeps the first of equal readings, and the altitude is that row's own:
    // for readings 5 and 5 at altitudes 10 and 20 the cell keeps 10. A winner without a finite
    // altitude leaves none.
    if (std::isfinite(v) && (!a.largest || v > *a.largest)) {
      a.largest = v;
      a.alt = std::isfinite(c.altitude[i]) ? std::optional<double>(c.altitude[i]) : std::nullopt;
    }
    ++a.n;
  }
  for (const auto& [key, a] : acc) {
    // The count and means take in points without a reading; a cell of nothing but such points has
    // no largest value.
    w.cells[key] = GridCell{key.first, key.second, a.lon / a.n, a.lat / a.n, a.largest, a.n, a.alt};
  }
  return w;
}

// The usual Web Mercator tile formula, with n = 2^z tiles a side. Non-finite results become 0 and
// others are held to 0..n - 1, so poles and odd positions still give a valid tile; longitude 0 at
// zoom 1 gives x = 1.
TileAddress tile_of(double lat, double lon, std::uint8_t z) {
  const double n = std::ldexp(1.0, z);
  const double phi = lat * 0.017453292519943295;
  const double fx = std::floor((lon + 180.0) / 360.0 * n);
  const double fy = std::floor((1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / M_PI) / 2.0 * n);
  const auto clamp = [n](double v) { return static_cast<std::uint32_t>(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, n - 1)); };
  return TileAddress{z, clamp(fx), clamp(fy)};
}

// Clusters, repeated positions, non-numbers, points on tile edges and beyond
// the Mercator range, values drawn from a small set so ties occur.
std::vector<SensorPointRecord> random_layer(std::mt19937_64& rng, std::size_t count) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<SensorPointRecord> rows;
  const double centre_lat = unit(rng) * 120.0 - 60.0;
  const double centre_lon = unit(rng) * 340.0 - 170.0;
  const auto maybe = [&](double v) { return unit(rng) < 0.1 ? std::optional<double>() : std::optional<double>(v); };
  while (rows.size() < count) {
    const double pick = unit(rng);
    const double value = std::floor(unit(rng) * 20.0);
    const double alt = unit(rng) * 500.0;
    if (pick < 0.6) {
      rows.push_back(sensor_point(centre_lat + (unit(rng) - 0.5) * 0.05,
                                  centre_lon + (unit(rng) - 0.5) * 0.05, maybe(value), maybe(alt)));
    } else if (pick < 0.7 && !rows.empty()) {
      // A copy by value, since push_back may move the rows. Position and reading repeat while the
      // altitude changes, so the altitude shows which of the tied rows a cell took. With no rows
      // yet, the draw falls through to the non-number branch.
      SensorPointRecord copy = rows[rng() % rows.size()];
      copy.altitude = alt;
      rows.push_back(copy);
    } else if (pick < 0.75) {
      rows.push_back(sensor_point(unit(rng) < 0.5 ? kNaN : centre_lat,
                                  unit(rng) < 0.5 ? kNaN : centre_lon, value));
    } else if (pick < 0.85) {
      // Corners of a tile around the centre, at zoom 0 to 17, put points exactly on borders that a
      // probe may hit.
      const LayerBbox edge = tile_bbox(tile_of(centre_lat, centre_lon, static_cast<std::uint8_t>(rng() % 18)));
      rows.push_back(sensor_point(unit(rng) < 0.5 ? edge.min_lat : edge.max_lat,
                                  unit(rng) < 0.5 ? edge.min_lon : edge.max_lon, maybe(value),
                                  maybe(alt)));
    } else if (pick < 0.9) {
      rows.push_back(sensor_point(unit(rng) < 0.5 ? 85.06 + unit(rng) : -85.06 - unit(rng),
                                  centre_lon, value));
    } else {
      rows.push_back(sensor_point(unit(rng) * 180.0 - 90.0, unit(rng) * 360.0 - 180.0, maybe(value),
                                  maybe(alt)));
    }
  }
  return rows;
}

void expect_selection_equals_walk(const LayerPoints& layer, ColorAttribute attr, const TileAddress& tile) {
  const LayerBbox box = tile_bbox(tile);
  // Raw and grid selection are both compared at every zoom probed, whichever one a real tile would
  // use there.
  const double cell = aggregated_cell_size(TilesConfig{14, 0.001}, tile.z);
  const Walk expected = walk(layer.columns(), attr, box, cell);

  const std::vector<TilePoint> raw = select_raw_points(layer, attr, box);
  ASSERT_EQ(raw.size(), expected.sampled.size() + expected.top_values.size());
  EXPECT_TRUE(std::equal(expected.sampled.begin(), expected.sampled.end(), raw.begin()));
  std::vector<double> top;
  // Top points follow the sampled ones, and first.value holds the chosen attribute, such as the
  // altitude for Altitude.
  for (std::size_t i = expected.sampled.size(); i < raw.size(); ++i) top.push_back(*raw[i].first.value);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, expected.top_values);

  const std::vector<GridCell> cells = select_grid_cells(layer, attr, box, cell);
  ASSERT_EQ(cells.size(), expected.cells.size());
  for (const GridCell& got : cells) {
    auto want = expected.cells.find({got.cx, got.cy});
    ASSERT_NE(want, expected.cells.end());
    EXPECT_EQ(got, want->second);  // bit-identical means, the tie's altitude
  }
}

TEST(TileSelect, IndexedSelectionEqualsTheWalk) {
  // The fixed seed repeats the run with the same standard library; what uniform_real_distribution
  // returns is not fixed by the standard, so another library may draw other layers.
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 40; ++round) {
    // Round 0 tests an empty layer. Rounds 9, 19, 29 and 39 take 80000 rows, of which about 48000
    // fall in the cluster, enough for one tile to pass the 40000 limit; the others have at most
    // 3000.
    const std::size_t count = round == 0 ? 0 : (round % 10 == 9 ? 80000 : rng() % 3000 + 1);
    const auto rows = random_layer(rng, count);
    const LayerPoints layer(columns_of(rows));
    for (int probe = 0; probe < 12; ++probe) {
      const auto z = static_cast<std::uint8_t>(rng() % 21);
      TileAddress tile{z, 0, 0};
      // Three probes of four aim at a row of the layer; a row with a non-number leaves tile 0/0.
      // The fourth picks any tile of the zoom, often an empty one.
      if (!rows.empty() && probe % 4 != 3) {
        const auto& p = rows[rng() % rows.size()];
        if (std::isfinite(p.lat) && std::isfinite(p.lon)) tile = tile_of(p.lat, p.lon, z);
      } else {
        tile.x = static_cast<std::uint32_t>(rng() % (std::uint64_t{1} << z));
        tile.y = static_cast<std::uint32_t>(rng() % (std::uint64_t{1} << z));
      }
      const ColorAttribute attr = kAttributes[rng() % 3];
      // The leading :: is needed, as plain testing would find korv::testing first.
      SCOPED_TRACE(::testing::Message() << "round " << round << " z" << int(tile.z) << " x" << tile.x
                                      << " y" << tile.y << " attr " << column_name(attr));
      expect_selection_equals_walk(layer, attr, tile);
    }
  }
}

TEST(TileSelect, IndexLeavesOutNonNumbersAndStaysSmall) {
  const LayerPoints layer(
      columns_of({sensor_point(kNaN, 1.0), sensor_point(1.0, kNaN), sensor_point(1.0, 1.0)}));
  EXPECT_EQ(layer.index().indexed_points(), 1u);
  std::mt19937_64 rng(7);
  const LayerPoints big(columns_of(random_layer(rng, 100000)));
  // The index may take at most 8 bytes a point, here 800000 in all.
  EXPECT_LE(big.index().memory_bytes(), 8u * 100000u);
}

// n points inside a small box, the first carrying the largest value.
LayerPoints dense_layer(std::size_t n, bool with_values) {
  // A grid with 200 points per longitude step, 1e-5 degrees apart: 40000 points make 200 by 200.
  // With values, point 0 reads 1e6 and the others 0 to 96.
  std::vector<SensorPointRecord> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double lat = 10.0 + (i % 200) * 1e-5;
    const double lon = 20.0 + (i / 200) * 1e-5;
    rows.push_back(sensor_point(
        lat, lon,
        with_values ? std::optional<double>(i == 0 ? 1e6 : double(i % 97)) : std::nullopt));
  }
  return LayerPoints(columns_of(rows));
}

constexpr LayerBbox kDenseBox{9.0, 11.0, 19.0, 21.0};

TEST(TileSelect, SamplingStartsAtFortyThousandPoints) {
  struct Case { std::size_t in_box; std::size_t features; };
  // At 40000 the stride is 2: 20000 sampled points plus the 256 largest make 20256. One point
  // fewer keeps them all.
  for (const Case c : {Case{39999, 39999}, Case{40000, 20256}}) {
    SCOPED_TRACE(c.in_box);
    const LayerPoints layer = dense_layer(c.in_box, true);
    const std::vector<TilePoint> points = select_raw_points(layer, ColorAttribute::Value, kDenseBox);
    EXPECT_EQ(points.size(), c.features);
    // Index 20000 is where the top readings begin, the largest first.
    if (c.in_box < 40000) continue;
    // Point 0 is sampled (position 0) and also the largest reading.
    EXPECT_EQ(points[0].first, points[20000].first);
    EXPECT_EQ(*points[20000].first.value, 1e6);
  }
}

TEST(TileSelect, AMissingAttributeGivesNoValuesAndNoTopPoints) {
  const LayerPoints layer = dense_layer(40000, false);
  const std::vector<TilePoint> points = select_raw_points(layer, ColorAttribute::Value, kDenseBox);
  EXPECT_EQ(points.size(), 20000u);
  EXPECT_TRUE(std::none_of(points.begin(), points.end(), [](const TilePoint& p) { return p.first.value.has_value(); }));
  for (const GridCell& c : select_grid_cells(layer, ColorAttribute::Value, kDenseBox, 0.001)) {
    EXPECT_GT(c.count, 0);
    EXPECT_FALSE(c.max_value.has_value());
  }
}

TEST(TileSelect, APointOnATileEdgeBelongsToBothTiles) {
  const TileAddress west{14, 8765, 5678};
  // The test needs both boxes to compute the shared border as the very same double, since the edge
  // match is exact.
  const TileAddress east{14, 8766, 5678};
  const LayerBbox box = tile_bbox(west);
  const double lat = (box.min_lat + box.max_lat) / 2;
  const LayerPoints layer(columns_of({sensor_point(lat, box.max_lon, 1.0)}));
  EXPECT_EQ(select_raw_points(layer, ColorAttribute::Value, tile_bbox(west)).size(), 1u);
  EXPECT_EQ(select_raw_points(layer, ColorAttribute::Value, tile_bbox(east)).size(), 1u);
}

TEST(TileSelect, ZoomCutoffAndCellSize) {
  struct Case { TilesConfig config; std::uint8_t z; bool aggregated; double cell; };
  // Cell size doubles per zoom step below the cutoff: 0.001 * 2^(14 - 10) = 0.016. Sizes of zero
  // or less fall back to 1e-6 before the doubling would count as 0.002. The cutoff acts by its low
  // eight bits: 256 as 0, 270 as 14.
  const Case cases[] = {
      {{14, 0.001}, 13, true, 0.002},   {{14, 0.001}, 14, false, 0.0},
      {{14, 0.001}, 10, true, 0.016},   {{14, 0.001}, 0, true, 16.384},
      {{14, 0.0}, 13, true, 1e-6},      {{14, -1.0}, 13, true, 1e-6},
      {{256, 0.001}, 0, false, 0.0},    {{270, 0.001}, 13, true, 0.002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.config.zoom_cutoff << "/" << c.config.grid_cell_size_deg << " z" << int(c.z));
    EXPECT_EQ(is_aggregated_zoom(c.config, c.z), c.aggregated);
    if (c.aggregated) {
      EXPECT_DOUBLE_EQ(aggregated_cell_size(c.config, c.z), c.cell);
    }
  }
}

}  // namespace
}  // namespace korv
