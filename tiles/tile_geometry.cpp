/*
 * Converts between tile addresses and degrees in Web Mercator. tile_bbox goes from tile to degrees
 * and project_to_tile from degrees to units inside a tile; neither checks the address, which is
 * the job of check_tile_address.
 */
#include "tiles/tile_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korv {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;

double tile_count(std::uint8_t z) { return std::ldexp(1.0, z); }

// Takes 0 at the top of the map to about 85.05 degrees, 0.5 to the equator and 1 to about -85.05.
double mercator_lat(double y_fraction) {
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y_fraction))) * kDegreesPerRadian;
}

}  // namespace

std::expected<void, TileError> check_tile_address(const TileAddress& tile) {
  // The zoom test must come first: it stops the shifts from running with a count of 64 or more.
  const bool inside = tile.z <= kMaxTileZoom && tile.x < (std::uint64_t{1} << tile.z) &&
                      tile.y < (std::uint64_t{1} << tile.z);
  if (inside) return {};
  return std::unexpected(TileError(TileError::InvalidTileCoordinate{tile.z, tile.x, tile.y}));
}

LayerBbox tile_bbox(const TileAddress& tile) {
  const double n = tile_count(tile.z);
  LayerBbox box;
  box.min_lon = tile.x / n * 360.0 - 180.0;
  box.max_lon = (tile.x + 1.0) / n * 360.0 - 180.0;
  // Tile y grows southwards, so the tile's own y gives the northern edge and y + 1 the southern.
  box.max_lat = mercator_lat(tile.y / n);
  box.min_lat = mercator_lat((tile.y + 1.0) / n);
  return box;
}

std::optional<TileCoord> project_to_tile(double lat, double lon, const TileAddress& tile,
                                         std::uint32_t extent) {
  const double n = tile_count(tile.z);
  const double e = extent;
  const double x = ((lon + 180.0) / 360.0 * n - tile.x) * e;
  const double phi = lat * kRadiansPerDegree;
  const double m = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0;
  const double y = (m * n - tile.y) * e;
  // With extent 4096, 4096.3 is accepted and becomes 4096, while 4096.6 is refused.
  const auto placed = [e](double v) { return std::isfinite(v) && v >= -0.5 && v <= e + 0.5; };
  if (!placed(x) || !placed(y)) return std::nullopt;
  return TileCoord{std::clamp(x, 0.0, e), std::clamp(y, 0.0, e)};
}

}  // namespace korv
