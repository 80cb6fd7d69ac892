#pragma once

// What every tool body shares: the context it runs in, its argument
// decoding, the open project under its lock, and the one way an
// application or store error becomes a tool error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app/mcp/tool_error.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/core_error.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"

namespace korv {

struct ToolContext {
  AppState& state;
  // The window's event side; none in process-only runs.
  Shell* events = nullptr;
};

// A tool body: the arguments value as given (null when absent).
using ToolBody = ToolOutcome (*)(const json::Value& arguments, const ToolContext& context);

// NoActiveProject is Failed with its own tool text, every other error
// AppFailed with its display text.
ToolError tool_error(const AppError& error);
ToolError tool_error(CoreError error);

// The tool's record from an object (by key, other keys ignored, a key
// given twice refused) or an array (by position); the message alone.
template <class Args>
std::expected<Args, ToolError> decode_arguments(const json::Value& arguments) {
  auto decoded = decode::from_value<Args>(arguments, decode::Duplicates::Refuse);
  if (!decoded) return std::unexpected(ToolError::invalid_arguments(std::move(decoded.error().message)));
  return std::move(*decoded);
}

// Runs work(store) under the project lock; work answers a ToolOutcome.
template <class Work>
ToolOutcome with_open_store(AppState& state, Work&& work) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(tool_error(project.error()));
  return std::forward<Work>(work)(std::as_const(project->store()));
}

// Decodes Args, then runs work(store, layer, args) on the layer that
// args.layer_id names, under the project lock; a missing layer is the
// store's LayerNotFound.
template <class Args, class Work>
ToolOutcome with_layer(const json::Value& arguments, const ToolContext& context, Work&& work) {
  auto args = decode_arguments<Args>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  return with_open_store(context.state, [&](const ProjectStore& store) -> ToolOutcome {
    auto layer = store.get_layer(args->layer_id);
    if (!layer) return std::unexpected(tool_error(std::move(layer.error())));
    return work(store, *layer, *args);
  });
}

// Whole milliseconds of the monotonic clock since `start`, remainder dropped.
inline std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A float as the tools write it: null when absent.
inline json::Value number_or_null(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value();
}

template <class T>
json::Value integer_or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

}  // namespace korv
