// The per-layer tile generation: what makes a layer's tiles stale, and the
// put that refuses a tile rendered before that.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/state.hpp"
#include "testsupport/testsupport.hpp"
#include "tiles/layer_points.hpp"

namespace korv {
namespace {

// Each case reads the generation, makes one change, then offers a tile under the generation read
// before it. That stands for a render that began before the change and ends after it. A put under
// a generation read afterwards must work, so a change makes old renders stale without closing the
// cache to new ones.
TEST(TileGeneration, ChangesOfALayerRefuseTilesRenderedBefore) {
  testing::TempDir app_data;
  const LayerId layer{3};
  const LayerId other{4};
  const TileKey key{"value", layer, 1, 0, 0};
  const TileKey other_key{"value", other, 1, 0, 0};
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    // True only for the project's removal: a change to one layer must still let another layer's
    // running render store its tile.
    bool other_layer_stale;
  };
  const Case cases[] = {
      {"its tiles dropped", [&](AppState& s) { tile_cache_invalidate_layer(s, layer); }, false},
      {"its record put", [&](AppState& s) { layer_info_put(s, layer, std::make_shared<const LayerPoints>(SensorColumns{})); }, false},
      {"its record removed", [&](AppState& s) { layer_info_remove(s, layer); }, false},
      {"the project removed", [&](AppState& s) { ASSERT_TRUE(take_active_project(s)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state per case, so no generation or cached tile carries over from the case before.
    auto state = new_app_state(app_data.path());
    const std::uint64_t before = tile_cache_generation(*state, layer);
    const std::uint64_t other_before = tile_cache_generation(*state, other);
    c.change(*state);
    EXPECT_FALSE(tile_cache_put_if_current(*state, key, {1}, before));
    // The refusal must also leave nothing under the key.
    EXPECT_FALSE(tile_cache_get(*state, key));
    EXPECT_EQ(tile_cache_put_if_current(*state, other_key, {2}, other_before), !c.other_layer_stale);
    EXPECT_TRUE(tile_cache_put_if_current(*state, key, {1}, tile_cache_generation(*state, layer)));
    EXPECT_EQ(*tile_cache_get(*state, key), TileBytes{1});
  }
}

TEST(TileGeneration, AppendingToARecordMakesItsTilesStale) {
  testing::TempDir app_data;
  auto state = new_app_state(app_data.path());
  const LayerId layer{3};
  layer_info_put(*state, layer, std::make_shared<const LayerPoints>(SensorColumns{}));
  const std::uint64_t before = tile_cache_generation(*state, layer);
  SensorColumns more;
  more.push(SensorPointRecord{}, 1);
  // Asserted, because if no record had been extended the refusal below would prove nothing about
  // appending.
  ASSERT_TRUE(layer_info_update(*state, layer, more));
  EXPECT_FALSE(tile_cache_put_if_current(*state, TileKey{"value", layer, 1, 0, 0}, {1}, before));
}

}  // namespace
}  // namespace korv
