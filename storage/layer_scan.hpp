#pragma once

// The whole-layer reads of the analyses: every row of a sensor layer in idx
// order, by the layer's own key (layer_id, idx) rather than the R*Tree, so
// a row without its entry comes too. Extras are decoded only on request.

#include <expected>
#include <vector>

#include "core/core_error.hpp"
#include "core/sensor_point.hpp"
#include "storage/project_store.hpp"
#include "storage/sensor_points.hpp"

namespace korv {

// Whether a read decodes the rows' extras; with Skip every row has none.
enum class SensorExtras : bool { Skip, Read };

std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_layer(const ProjectStore& store,
                                                                           LayerId layer, SensorExtras extras);
std::expected<std::vector<PointWithFile>, CoreError> read_sensor_layer_with_file(const ProjectStore& store,
                                                                                 LayerId layer,
                                                                                 SensorExtras extras);

}  // namespace korv
