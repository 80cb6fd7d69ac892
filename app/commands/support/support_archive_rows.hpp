#pragma once

#include <vector>

#include "app/bus.hpp"

namespace korv {

// support_report and support_submit_ticket.
std::vector<CommandRow> support_archive_command_rows();

}  // namespace korv
