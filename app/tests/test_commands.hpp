#pragma once

// Command rows that exist only for tests and for the harness's
// --test-commands mode; their names all begin with "test_".

#include <vector>

#include "app/bus.hpp"

namespace korv::testing {

// They read the "state" (AppState), the "activity" log and "outbound"
// (OutboundSettings); one asks for a state of a type that is never registered.
std::vector<CommandRow> test_command_rows();

// Holds every tile warm-up before its next tile until released; also the
// command test_warmup_pause {hold}.
void hold_warmup(bool hold);

}  // namespace korv::testing
