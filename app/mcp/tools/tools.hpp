/*
 * Gives the tool bodies one shared signature, that of ToolBody in tool_frame.hpp, so that a single
 * table can hold their addresses and call them through one pointer type. The arguments arrive
 * undecoded, null when the caller gave none, and a tool's failure comes back inside the
 * ToolOutcome. A change to the signature has to be made in ToolBody and in every declaration here
 * together.
 */
#pragma once

// The tool bodies, each an arm of call_tool; call_tool.cpp holds the one
// table that names them.

#include "app/mcp/tools/tool_frame.hpp"

namespace korv::tools {

// project_tools.cpp
ToolOutcome project_info(const json::Value& arguments, const ToolContext& context);
// context.events is null in process-only runs, so a body must test it before telling the window
// anything.
ToolOutcome project_open(const json::Value& arguments, const ToolContext& context);

// layer_tools.cpp
ToolOutcome list_layers(const json::Value& arguments, const ToolContext& context);
ToolOutcome list_layer_files(const json::Value& arguments, const ToolContext& context);
ToolOutcome layer_bbox(const json::Value& arguments, const ToolContext& context);
ToolOutcome layer_columns(const json::Value& arguments, const ToolContext& context);

// listing_tools.cpp
ToolOutcome list_templates(const json::Value& arguments, const ToolContext& context);
ToolOutcome list_algorithms(const json::Value& arguments, const ToolContext& context);

// prewarm_tool.cpp
ToolOutcome prewarm_tiles(const json::Value& arguments, const ToolContext& context);

// sampling_tools.cpp
ToolOutcome layer_value_quantiles(const json::Value& arguments, const ToolContext& context);
ToolOutcome layer_sample_rows(const json::Value& arguments, const ToolContext& context);
ToolOutcome layer_wind_geojson(const json::Value& arguments, const ToolContext& context);

// run_tools.cpp
ToolOutcome run_lateral_correction(const json::Value& arguments, const ToolContext& context);
ToolOutcome run_leak_detection(const json::Value& arguments, const ToolContext& context);
ToolOutcome run_plume_q(const json::Value& arguments, const ToolContext& context);
ToolOutcome run_track_segmentation(const json::Value& arguments, const ToolContext& context);

}  // namespace korv::tools
