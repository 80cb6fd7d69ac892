#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// The project road, the recent list and the user's settings files.
std::vector<CommandRow> project_and_settings_command_rows();

}  // namespace korv
