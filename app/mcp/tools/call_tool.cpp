/*
 * Finds a tool by name in a fixed table and runs it on the calling thread with the application
 * state and an optional Shell. The runner built here binds both, so its caller passes just a name
 * and arguments. The tool_error overloads turn application and storage errors into the tool error
 * form.
 */
#include "app/mcp/tools/call_tool.hpp"

#include <string_view>
#include <utility>

#include "app/mcp/tools/tools.hpp"
#include "app/state.hpp"

namespace korv {
namespace {

struct ToolEntry {
  std::string_view name;
  ToolBody body;
};

// Every tool, once. Names match byte for byte: no case folding, no trimming.
constexpr ToolEntry kTools[] = {
    {"project_info", &tools::project_info},
    {"project_open", &tools::project_open},
    {"prewarm_tiles", &tools::prewarm_tiles},
    {"list_layers", &tools::list_layers},
    {"list_layer_files", &tools::list_layer_files},
    {"layer_bbox", &tools::layer_bbox},
    {"layer_columns", &tools::layer_columns},
    {"list_templates", &tools::list_templates},
    {"list_algorithms", &tools::list_algorithms},
    {"layer_value_quantiles", &tools::layer_value_quantiles},
    {"layer_sample_rows", &tools::layer_sample_rows},
    {"layer_wind_geojson", &tools::layer_wind_geojson},
    {"run_lateral_correction", &tools::run_lateral_correction},
    {"run_leak_detection", &tools::run_leak_detection},
    {"run_plume_q", &tools::run_plume_q},
    {"run_track_segmentation", &tools::run_track_segmentation},
};

}  // namespace

// A missing project becomes Failed; every other application error becomes AppFailed. The text is
// passed on unchanged in both cases.
ToolError tool_error(const AppError& error) {
  ToolErrorText text = app_error_tool_text(error);
  if (text.kind == ToolErrorText::Kind::NoProject) return ToolError::failed(std::move(text.text));
  return ToolError::app_failed(std::move(text.text));
}

ToolError tool_error(CoreError error) { return tool_error(app_error_from_storage(std::move(error))); }

// The state is dereferenced on a match, so it must not be null; events may be null. An unknown
// name comes back as an error carrying that name.
ToolOutcome call_tool(const std::string& name, json::Value arguments, const std::shared_ptr<AppState>& state,
                      Shell* events) {
  for (const ToolEntry& tool : kTools) {
    if (tool.name == name) return tool.body(arguments, ToolContext{*state, events});
  }
  return std::unexpected(ToolError::unknown_tool(name));
}

// The runner shares ownership of the state but does not keep the Shell alive.
ToolRunner app_tool_runner(std::shared_ptr<AppState> state, std::weak_ptr<Shell> events) {
  return [state = std::move(state), events = std::move(events)](const std::string& name, json::Value arguments) {
    // Locked anew for each call and held until the tool returns, so the raw pointer stays valid;
    // it is null once the Shell is gone.
    const std::shared_ptr<Shell> window = events.lock();
    return call_tool(name, std::move(arguments), state, window.get());
  };
}

}  // namespace korv
