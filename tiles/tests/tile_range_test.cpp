// The tile ranges of a box and the warm-up's walk over zooms 12 to 17.

#include <gtest/gtest.h>

#include <cmath>

#include "tiles/tile_range.hpp"

namespace korv {
namespace {

// The box of tiles x0..x1, y0..y1 at zoom z, shrunk a little inside.
LayerBbox box_of_tiles(std::uint8_t z, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  // Tile y grows southwards, so the north-west corner comes from (x0, y0) and the southern
  // latitude from (x1, y1). The inset keeps the edges off the tile borders, where rounding could
  // bring in a neighbour.
  const LayerBbox nw = tile_bbox({z, x0, y0});
  const LayerBbox se = tile_bbox({z, x1, y1});
  const double inset = 1e-7;
  return LayerBbox{se.min_lat + inset, nw.max_lat - inset, nw.min_lon + inset, se.max_lon - inset};
}

TEST(TileRange, RangesAreClampedToThePyramid) {
  struct Case { const char* name; std::uint8_t z; LayerBbox box; TileRange range; };
  // Corners out of range clamp to the nearest row or column: at zoom 2, latitudes 86 to 88 fall in
  // row 0, and longitudes 0 to 1 lie in column 2 of 0 to 3. A reversed box still gives an ordered
  // range.
  const Case cases[] = {
      {"beyond the poles and the antimeridian", 3, {-89.0, 89.0, -200.0, 200.0}, {0, 0, 7, 7}},
      {"north of 85.06", 2, {86.0, 88.0, 0.0, 1.0}, {2, 0, 2, 0}},
      {"a box given the wrong way round", 1, {10.0, -10.0, 10.0, -10.0}, {0, 0, 1, 1}},
      {"a non-number", 4, {NAN, NAN, NAN, NAN}, {0, 0, 0, 0}},
      {"zoom 0", 0, {-10.0, 10.0, -10.0, 10.0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes longitude before latitude, unlike the box's field order.
    EXPECT_EQ(tile_range_for_bbox(c.z, c.box.min_lon, c.box.min_lat, c.box.max_lon, c.box.max_lat), c.range);
  }
}

TEST(TileRange, WarmupTakesEveryZoomOfASmallLayer) {
  const LayerBbox inside_one_z17 = box_of_tiles(17, 68523, 46097, 68523, 46097);
  const auto tiles = warmup_tiles(inside_one_z17);
  ASSERT_EQ(tiles.size(), 6u);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(tiles[i].z, 12 + i);
    // Each zoom step down halves the tile number: at zoom 12, 68523 >> 5 = 2141.
    EXPECT_EQ(tiles[i].x, 68523u >> (5 - i));
    EXPECT_EQ(tiles[i].y, 46097u >> (5 - i));
  }
  EXPECT_EQ(count_warmup_tiles(inside_one_z17), 6u);
}

TEST(TileRange, WarmupStopsAt256TilesXOuterYInner) {
  // Its 1600 tiles pass the cap, so the walk ends 16 rows into the seventh column, at x 2106, y
  // 1415, and never reaches zoom 13.
  const LayerBbox wide = box_of_tiles(12, 2100, 1400, 2139, 1439);  // 40 x 40 at z12
  const auto tiles = warmup_tiles(wide);
  ASSERT_EQ(tiles.size(), 256u);
  EXPECT_EQ(count_warmup_tiles(wide), 256u);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(tiles[i].z, 12);
    EXPECT_EQ(tiles[i].x, 2100 + i / 40);
    EXPECT_EQ(tiles[i].y, 1400 + i % 40);
  }
}

}  // namespace
}  // namespace korv
