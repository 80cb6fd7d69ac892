#pragma once

// The body of every MCP tool call: the tool picked by its exact name, run
// against the application state. Blocking; called on the blocking pool only.

#include <memory>
#include <string>

#include "app/mcp/tool_error.hpp"
#include "core/json.hpp"

namespace korv {

struct AppState;

ToolOutcome call_tool(const std::string& name, json::Value arguments, const std::shared_ptr<AppState>& state);

// call_tool bound to one state, as the server runs it.
ToolRunner app_tool_runner(std::shared_ptr<AppState> state);

}  // namespace korv
