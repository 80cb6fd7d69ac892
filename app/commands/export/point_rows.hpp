#pragma once

// The rows of a point layer as the exports write them: one at a time, in
// idx order with idx, each with its extras decoded.

#include <expected>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "storage/project_store.hpp"

namespace korv {

// The rows of ProjectStore::read_sensor_points, handed over as they are read.
std::expected<void, CoreError> visit_indexed_points(
    const ProjectStore& store, LayerId layer, const ProjectStore::RowVisitor<IndexedPoint>& visit);

}  // namespace korv
