#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// "record_activity": one entry of the front end's activity log.
std::vector<CommandRow> activity_command_rows();

}  // namespace korv
