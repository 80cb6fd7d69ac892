/*
 * Finds which tiles cover a box and lists them for warm-up. Each corner coordinate is projected to
 * a fractional tile number, floored and clamped; warmup_tiles then walks the resulting ranges zoom
 * by zoom until its cap is reached.
 */
#include "tiles/tile_range.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/saturating_cast.hpp"

namespace korv {

namespace {

// Longitude 180 at zoom 12 gives 4096, one past the last column, and is clamped to 4095.
std::uint32_t clamp_tile(double t, double n) {
  const std::int64_t whole = saturating_i64(t);
  const auto last = static_cast<std::int64_t>(n) - 1;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(whole, 0, last));
}

std::uint32_t tile_x(double lon, double n) { return clamp_tile(std::floor((lon + 180.0) / 360.0 * n), n); }

std::uint32_t tile_y(double lat, double n) {
  const double r = lat * 0.017453292519943295;
  return clamp_tile(std::floor((1.0 - std::log(std::tan(r) + 1.0 / std::cos(r)) / std::numbers::pi) * 0.5 * n), n);
}

}  // namespace

TileRange tile_range_for_bbox(std::uint8_t z, double min_lon, double min_lat, double max_lon,
                              double max_lat) {
  const double n = std::ldexp(1.0, z);
  const std::uint32_t west = tile_x(min_lon, n);
  const std::uint32_t east = tile_x(max_lon, n);
  const std::uint32_t south = tile_y(min_lat, n);
  const std::uint32_t north = tile_y(max_lat, n);
  // The southern edge has the larger y, so the pairs are ordered here; this also accepts a box
  // whose edges come swapped.
  return TileRange{std::min(west, east), std::min(south, north), std::max(west, east), std::max(south, north)};
}

std::vector<TileAddress> warmup_tiles(const LayerBbox& box) {
  std::vector<TileAddress> tiles;
  for (std::uint8_t z = kWarmupFirstZoom; z <= kWarmupLastZoom; ++z) {
    const TileRange range = tile_range_for_bbox(z, box.min_lon, box.min_lat, box.max_lon, box.max_lat);
    // Both bounds are inclusive, and a 64-bit counter can step past any 32-bit maximum.
    for (std::uint64_t x = range.x_min; x <= range.x_max; ++x) {
      for (std::uint64_t y = range.y_min; y <= range.y_max; ++y) {
        // The cap counts across zooms, so a wide box may fill it before the higher zooms are
        // reached.
        if (tiles.size() == kWarmupTilesPerLayer) return tiles;
        tiles.push_back(TileAddress{z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
      }
    }
  }
  return tiles;
}

std::size_t count_warmup_tiles(const LayerBbox& box) { return warmup_tiles(box).size(); }

}  // namespace korv
