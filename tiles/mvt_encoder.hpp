#pragma once

// One Mapbox Vector Tile (2.1) with the single layer "sensor": one point
// feature per raw point, or per grid cell of an aggregated tile.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "storage/sensor_points.hpp"
#include "tiles/tile_error.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv {

inline constexpr std::string_view kSensorLayerName = "sensor";

struct EncodedTile {
  std::vector<std::uint8_t> bytes;
  std::uint32_t feature_count = 0;  // points or cells not dropped
};

// Per point, in input order: file_idx (the pair's second), value when
// present, alt when present and finite. Unplaceable points are dropped.
std::expected<EncodedTile, TileError> encode_raw_sensor_layer(const TileAddress& tile,
                                                              std::span<const TilePoint> points,
                                                              std::uint32_t extent);

// Per cell, ordered by cx then cy: count, value when present, alt when
// present and finite. The caller's list is only read.
std::expected<EncodedTile, TileError> encode_aggregated_sensor_layer(const TileAddress& tile,
                                                                     std::span<const GridCell> cells,
                                                                     std::uint32_t extent);

}  // namespace korv
