#pragma once

// The shapes returned by the point-layer reads and tile queries of
// ProjectStore (storage/sensor_points.cpp, storage/sensor_tiles.cpp).

#include <cstdint>
#include <optional>
#include <utility>

#include "core/sensor_point.hpp"

namespace korv {

// A point together with the source file it came from; the tile queries fill
// only lat, lon and value of the record.
using PointWithFile = std::pair<SensorPointRecord, std::uint32_t>;
using TilePoint = PointWithFile;

// A point with its row number in the layer.
using IndexedPoint = std::pair<std::uint32_t, SensorPointRecord>;

struct SensorTimeRange {
  std::int64_t min_ts_ms = 0;
  std::int64_t max_ts_ms = 0;

  friend bool operator==(const SensorTimeRange&, const SensorTimeRange&) = default;
};

// One occupied cell of a low-zoom grid. cx counts cells eastward from -180°,
// cy northward from -90°; max_value is absent when every point has the
// colour column NULL. alt is filled only by in-memory aggregation.
struct GridCell {
  std::int64_t cx = 0;
  std::int64_t cy = 0;
  double mean_lon = 0.0;
  double mean_lat = 0.0;
  std::optional<double> max_value;
  std::int64_t count = 0;
  std::optional<double> alt;

  friend bool operator==(const GridCell&, const GridCell&) = default;
};

}  // namespace korv
