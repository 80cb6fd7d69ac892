#pragma once

// The tiles that prewarm and the project-open warm-up take for a layer:
// zooms 12 to 17 over its bounding box, x outer and y inner, at most 256.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/layers.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv {

inline constexpr std::uint8_t kWarmupFirstZoom = 12;
inline constexpr std::uint8_t kWarmupLastZoom = 17;
inline constexpr std::size_t kWarmupTilesPerLayer = 256;

struct TileRange {
  std::uint32_t x_min = 0;
  std::uint32_t y_min = 0;
  std::uint32_t x_max = 0;
  std::uint32_t y_max = 0;

  friend bool operator==(const TileRange&, const TileRange&) = default;
};

// The tiles covering the box at zoom z, clamped to 0 … 2^z − 1; the
// northern edge gives the smaller y.
TileRange tile_range_for_bbox(std::uint8_t z, double min_lon, double min_lat, double max_lon,
                              double max_lat);

// The warm-up's tiles of one box, in walk order.
std::vector<TileAddress> warmup_tiles(const LayerBbox& box);
std::size_t count_warmup_tiles(const LayerBbox& box);

}  // namespace korv
