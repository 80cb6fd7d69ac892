#pragma once

// Web-Mercator tile addresses: the address check, a tile's box in degrees,
// and the projection of a point into a tile's units.

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/layers.hpp"
#include "tiles/tile_error.hpp"

namespace korv {

inline constexpr std::uint8_t kMaxTileZoom = 24;
inline constexpr std::uint32_t kTileExtent = 4096;

struct TileAddress {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// z <= 24 and x, y below 2^z.
std::expected<void, TileError> check_tile_address(const TileAddress& tile);

// South, north, west and east edges; edges are shared by neighbouring tiles.
LayerBbox tile_bbox(const TileAddress& tile);

struct TileCoord {
  double x = 0.0;
  double y = 0.0;
};

// The point in tile units (0 … extent), clamped when it lies up to half a
// unit outside; none when it lies further out or does not project.
std::optional<TileCoord> project_to_tile(double lat, double lon, const TileAddress& tile,
                                         std::uint32_t extent);

}  // namespace korv
