#pragma once

// The body of every MCP tool call: the tool picked by its exact name, run
// against the application state. Blocking; called on the blocking pool only.

#include <memory>
#include <string>

#include "app/mcp/tool_error.hpp"
#include "core/json.hpp"

namespace korv {

struct AppState;
class Shell;

// `events`, when given, receives what the window must hear of (a project
// the tool opened).
ToolOutcome call_tool(const std::string& name, json::Value arguments, const std::shared_ptr<AppState>& state,
                      Shell* events = nullptr);

// call_tool bound to one state, as the server runs it; events go to the
// window while it lives.
ToolRunner app_tool_runner(std::shared_ptr<AppState> state, std::weak_ptr<Shell> events = {});

}  // namespace korv
