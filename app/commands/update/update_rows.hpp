#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// update_check and update_download.
std::vector<CommandRow> update_command_rows();

}  // namespace korv
