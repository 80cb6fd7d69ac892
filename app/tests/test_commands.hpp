#pragma once

// Command rows that exist only for tests and for the harness's
// --test-commands mode; their names all begin with "test_".

#include <vector>

#include "app/bus.hpp"

namespace korv::testing {

// They read the "state" (AppState) and "outbound" (OutboundSettings);
// "activity" is never registered.
std::vector<CommandRow> test_command_rows();

}  // namespace korv::testing
