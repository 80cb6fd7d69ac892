#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// The sixteen synchronous layer commands, each with its argument reader.
std::vector<CommandRow> layer_command_rows();

}  // namespace korv
