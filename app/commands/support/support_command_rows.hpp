#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// The activity log and the support report's pieces.
std::vector<CommandRow> support_command_rows();

}  // namespace korv
