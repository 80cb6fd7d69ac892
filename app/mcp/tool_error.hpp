#pragma once

// How an assistant's tool call fails: a name no tool has, arguments the
// tool's record refuses, or a failure of the tool itself, which the
// assistant sees as a result with isError.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_value.hpp"

namespace korv {

struct ToolError {
  enum class Kind { UnknownTool, InvalidArguments, Failed, AppFailed };
  Kind kind;
  // The tool name for UnknownTool, the message otherwise.
  std::string text;

  static ToolError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name)}; }
  static ToolError invalid_arguments(std::string message) { return {Kind::InvalidArguments, std::move(message)}; }
  static ToolError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static ToolError app_failed(std::string message) { return {Kind::AppFailed, std::move(message)}; }

  friend bool operator==(const ToolError&, const ToolError&) = default;
};

using ToolOutcome = std::expected<json::Value, ToolError>;

// Runs one tool by name on a thread that may block; the server's is
// call_tool over the application state, tests pass their own.
using ToolRunner = std::function<ToolOutcome(const std::string& name, json::Value arguments)>;

}  // namespace korv
