#pragma once

// The MCP settings dialog's four commands: the server's status, switching it
// on or off, its port and a new token. Each answers the resulting status.

#include <vector>

#include "app/bus.hpp"

namespace korv {

std::vector<CommandRow> mcp_control_command_rows();

}  // namespace korv
