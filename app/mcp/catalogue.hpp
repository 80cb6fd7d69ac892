#pragma once

// The tools the MCP server offers, with the descriptions an assistant reads
// and the JSON Schemas of their arguments. Constant: the same with or
// without a project, built afresh on every call.

#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace korv {

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  // Published as `inputSchema`.
  json::Value input_schema;
};

// The 16 tools, in the order clients see them.
std::vector<ToolDefinition> tool_definitions();

// One {description, inputSchema, name} object per tool, in catalogue order:
// the array under `tools` of the "tools/list" result.
json::Array tools_list();

}  // namespace korv
