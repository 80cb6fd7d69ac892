// render_tile over an open project: the address check, the mode and cell
// size, and what the memory and store sources put into a tile.

#include <gtest/gtest.h>

#include <cmath>

#include "app/commands/layers/layer_info.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/tests/tile_testing.hpp"
#include "tiles/tests/mvt_reader.hpp"

namespace korv {
namespace {

using testing::MvtLayer;
using testing::only_layer;

// Renders through the same state in two ways: after cache() the layer's points come from memory,
// otherwise from the project store.
class RenderTileTest : public testing::TileProjectTest {
 protected:
  std::expected<TileRender, AppError> render(LayerId id, const TileAddress& tile,
                                             ColorAttribute attr = ColorAttribute::Value) {
    return render_tile(*state, id, attr, tile.z, tile.x, tile.y);
  }
  void cache(LayerId id) { ASSERT_TRUE(load_layer_info(*state, id)); }
  // Reopening the same folder keeps the stored rows but starts with a fresh active project, so the
  // next render has to read the store.
  void drop_caches() { open_project(project_dir.path()); }
};

TEST_F(RenderTileTest, TheAddressIsCheckedBeforeAnythingElse) {
  ASSERT_TRUE(take_active_project(*state));  // no project open
  struct Case { TileAddress tile; const char* error; };
  // Zoom may be at most 24, and x and y must be below 2^z: at z=3 the range is 0 to 7, so 8 is
  // refused. The last case is the largest valid address, 2^24 - 1 = 16777215, and gets as far as
  // the missing project, which proves the order of the checks.
  const Case cases[] = {
      {{25, 0, 0}, "internal: invalid tile: invalid tile coordinate z=25 x=0 y=0"},
      {{3, 8, 0}, "internal: invalid tile: invalid tile coordinate z=3 x=8 y=0"},
      {{3, 0, 8}, "internal: invalid tile: invalid tile coordinate z=3 x=0 y=8"},
      {{24, 16777215, 16777215}, "no project is currently open"},
  };
  for (const Case& c : cases) {
    auto rendered = render(LayerId{1}, c.tile);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().display(), c.error);
  }
}

TEST_F(RenderTileTest, ModeAndCellSizeFollowTheConfiguration) {
  const LayerId id = layer("s");
  write_points(id, dense_points(kSiteTile, 10));
  // Halving x and y gives the parent tile one zoom level up, which covers the same points.
  const TileAddress z13{13, kSiteTile.x / 2, kSiteTile.y / 2};
  const TileAddress z0{0, 0, 0};
  struct Case { std::uint32_t cutoff; double grid; TileAddress tile; std::string_view mode; double cell; };
  // One level below the cutoff the cell is 0.001 * 2 = 0.002 degrees, and at the cutoff itself
  // points are raw. A grid of 0 or -1 ends at the floor of 1e-6. A cutoff of 256 leaves even zoom
  // 0 raw, as a cutoff of 0 would.
  const Case cases[] = {
      {14, 0.001, z13, kAggregatedMode, 0.002}, {14, 0.001, kSiteTile, kRawMode, 0.0},
      {14, 0.0, z13, kAggregatedMode, 1e-6},    {14, -1.0, z13, kAggregatedMode, 1e-6},
      {256, 0.001, z0, kRawMode, 0.0},
  };
  // The store pass has to come first, because a layer once cached would be served from memory in
  // the later cases.
  for (bool from_memory : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.cutoff << " " << c.grid << " z" << int(c.tile.z) << (from_memory ? " memory" : " store"));
      set_tiles_config(c.cutoff, c.grid);
      if (from_memory) cache(id);
      auto rendered = render(id, c.tile);
      ASSERT_TRUE(rendered) << rendered.error().display();
      EXPECT_EQ(rendered->mode, c.mode);
      EXPECT_DOUBLE_EQ(rendered->cell_size_deg, c.cell);
      EXPECT_GT(rendered->feature_count, 0u);
    }
  }
}

// Keeps the order of the features in the tile, which the sampling test relies on.
std::vector<double> values_of(const MvtLayer& tile) {
  std::vector<double> values;
  for (const auto& f : tile.features) values.push_back(tile.property(f, "value")->double_value);
  return values;
}

TEST_F(RenderTileTest, FortyThousandPointsAreSampledByIdxFromTheStore) {
  const LayerId id = layer("s");
  write_points(id, dense_points(kSiteTile, 40000));
  auto rendered = render(id, kSiteTile);
  ASSERT_TRUE(rendered) << rendered.error().display();
  const MvtLayer tile = only_layer(rendered->bytes);
  // 20000 sampled points plus the 256 largest values. With 40000 points the sampling step is 2, so
  // the first part holds even values only. The second part runs from 39999 down to 39744, and its
  // even values appear in both parts.
  ASSERT_EQ(tile.features.size(), 20256u);
  const std::vector<double> values = values_of(tile);
  for (std::size_t i = 0; i < 20000; ++i) ASSERT_EQ(std::fmod(values[i], 2.0), 0.0) << i;
  // The top 256 follow, largest first.
  EXPECT_EQ(values[20000], 39999.0);
  EXPECT_EQ(values[20255], 39999.0 - 255);
}

TEST_F(RenderTileTest, OnlyCachedLayersCarryAltitudes) {
  const LayerId id = layer("s");
  write_points(id, dense_points(kSiteTile, 50));
  // The same tile is rendered both times and only the source changes, so a difference in "alt" can
  // come only from the cache.
  const auto has_alt = [&] {
    auto rendered = render(id, kSiteTile);
    EXPECT_TRUE(rendered);
    const MvtLayer tile = only_layer(rendered->bytes);
    return tile.property(tile.features.at(0), "alt").has_value();
  };
  cache(id);
  EXPECT_TRUE(has_alt());
  drop_caches();
  EXPECT_FALSE(has_alt());
}

// No layer is cached here, so the kind check on the way to the store is what answers. Leaks count
// as points and pass, wind does not, and an unknown id gets its own error.
TEST_F(RenderTileTest, UncachedLayersMustBePointLayers) {
  const LayerId wind = layer("w", LayerKind::Wind);
  const LayerId leaks = layer("l", LayerKind::Leaks);
  write_points(leaks, dense_points(kSiteTile, 3), LayerKind::Leaks);
  auto refused = render(wind, kSiteTile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "internal: tile_mvt: layer " + std::to_string(wind.value) + " is Wind, expected a point layer");
  auto missing = render(LayerId{99}, kSiteTile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "core: layer not found: LayerId(99)");
  auto accepted = render(leaks, kSiteTile);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->feature_count, 3u);
}

}  // namespace
}  // namespace korv
