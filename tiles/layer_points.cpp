/*
 * Keeps a layer's columns and builds their spatial index on demand.
 */
#include "tiles/layer_points.hpp"

#include <utility>

#include "tiles/point_index.hpp"

namespace korv {

LayerPoints::LayerPoints(SensorColumns columns) : columns_(std::move(columns)) {}

// Defined here because deleting the index needs the complete PointIndex type.
LayerPoints::~LayerPoints() = default;

const PointIndex& LayerPoints::index() const {
  std::call_once(index_once_, [this] { index_ = std::make_unique<PointIndex>(PointIndex::build(columns_)); });
  return *index_;
}

}  // namespace korv
