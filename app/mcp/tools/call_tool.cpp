#include "app/mcp/tools/call_tool.hpp"

#include <utility>

#include "app/state.hpp"

namespace korv {

// No tool is served yet: every name is unknown, the arguments go unread.
ToolOutcome call_tool(const std::string& name, json::Value, const std::shared_ptr<AppState>&) {
  return std::unexpected(ToolError::unknown_tool(name));
}

ToolRunner app_tool_runner(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](const std::string& name, json::Value arguments) {
    return call_tool(name, std::move(arguments), state);
  };
}

}  // namespace korv
