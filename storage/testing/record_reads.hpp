#pragma once

// Record reads of whole point layers that only tests and benches make: the
// analyses' former inputs, kept as the forms their results are checked
// against. Each is a read of the row cursor.

#include <expected>
#include <vector>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_point.hpp"
#include "storage/layers.hpp"
#include "storage/sensor_points.hpp"

namespace korv {

class ProjectStore;

// Whether a read decodes the rows' extras; with Skip every row has none.
enum class SensorExtras : bool { Skip, Read };

// Every row of the layer in idx order, by the layer's key rather than the
// R*Tree, so a row without its entry comes too.
std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_layer(
    const ProjectStore& store, LayerId layer, SensorExtras extras);
std::expected<std::vector<PointWithFile>, CoreError> read_sensor_layer_with_file(
    const ProjectStore& store, LayerId layer, SensorExtras extras);

// The box reads' rows in idx order, the layer's order as ingested.
std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_points_in_bbox_by_idx(
    const ProjectStore& store, LayerId layer, const LayerBbox& bbox);
std::expected<std::vector<PointWithFile>, CoreError> read_sensor_points_in_bbox_with_file_by_idx(
    const ProjectStore& store, LayerId layer, const LayerBbox& bbox);

}  // namespace korv
