#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// "analytics_event": the front end's clicks and errors, on the command thread.
std::vector<CommandRow> analytics_command_rows();

}  // namespace korv
