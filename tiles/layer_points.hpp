#pragma once

// One layer's points as the layer-info cache keeps them: the columns and,
// built once on first use, the spatial index that memory-source tiles query.
// A record never changes after it is made; an append makes a new record.

#include <memory>
#include <mutex>

#include "core/sensor_columns.hpp"

namespace korv {

class PointIndex;

class LayerPoints {
 public:
  explicit LayerPoints(SensorColumns columns);
  ~LayerPoints();
  LayerPoints(const LayerPoints&) = delete;
  LayerPoints& operator=(const LayerPoints&) = delete;

  const SensorColumns& columns() const { return columns_; }

  // Built by the first caller; concurrent first callers wait for that build.
  const PointIndex& index() const;

 private:
  SensorColumns columns_;
  mutable std::once_flag index_once_;
  mutable std::unique_ptr<PointIndex> index_;
};

}  // namespace korv
