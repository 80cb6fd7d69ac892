#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// "tile_mvt" and "prewarm_sensor_layer".
std::vector<CommandRow> tile_command_rows();

}  // namespace korv
