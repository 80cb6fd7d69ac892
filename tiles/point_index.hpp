#pragma once

// A uniform bucket grid over one layer's points, built once per record, so a
// tile looks only at the points of the buckets its box overlaps instead of
// walking the whole layer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/sensor_columns.hpp"
#include "storage/layers.hpp"

namespace korv {

class PointIndex {
 public:
  // Only points with finite coordinates are indexed: a tile box is finite,
  // so no other point can lie in it.
  static PointIndex build(const SensorColumns& columns);

  // The positions of the points inside the finite `box` (every bound
  // included), in ascending order.
  std::vector<std::uint32_t> query(const SensorColumns& columns, const LayerBbox& box) const;

  std::size_t indexed_points() const { return positions_.size(); }
  std::size_t memory_bytes() const;

 private:
  LayerBbox bounds_;  // of the indexed points
  double lat_step_ = 1.0;
  double lon_step_ = 1.0;
  std::uint32_t columns_ = 0;  // buckets along longitude
  std::uint32_t rows_ = 0;     // buckets along latitude
  // offsets_[b] .. offsets_[b + 1] are bucket b's entries of positions_,
  // ascending within the bucket.
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> positions_;

  std::uint32_t column_of(double lon) const;
  std::uint32_t row_of(double lat) const;
};

}  // namespace korv
