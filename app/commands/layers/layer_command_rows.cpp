/*
 * Turns bus calls into layer commands: a handler takes the shared AppState from the call, decodes
 * its arguments by key, runs the matching layer function and wraps the outcome in a Reply. The
 * first step that fails ends the call with its own error Reply, so a layer function runs only once
 * its arguments have decoded. The table at the end ties command names to handlers; rows that need
 * just a layer id use the shared layer_id_command template and have no handler here.
 */
#include "app/commands/layers/layer_command_rows.hpp"

#include <string>

#include "app/bus_args.hpp"
#include "app/commands/layers/layer_commands.hpp"
#include "app/commands/layers/layer_id_rows.hpp"
#include "core/float_narrow.hpp"

namespace korv {
namespace {

// Read as f64 and narrowed, so a value beyond float's range becomes an
// infinity rather than an undefined conversion.
std::expected<std::optional<float>, Reply> read_optional_f32(const CommandCall& call,
                                                             std::string_view key) {
  auto wide = read_optional_arg<double>(call, key);
  if (!wide) return std::unexpected(std::move(wide.error()));
  // Tests whether a number was given, not whether it is zero: 0.0 is passed on as 0.0f, while a
  // call without a value gives an empty optional, which is no error.
  if (!*wide) return std::optional<float>();
  return std::optional<float>(narrow_to_f32(**wide));
}

Reply layer_list_command(CommandCall& call) {
  // The expected holds something that is itself dereferenced, so `**state` is the AppState and
  // must come after this check. The std::move on error() matters: a member of a local is not moved
  // by a plain return.
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto listed = layer_list(**state);
  if (!listed) return app_error_reply(listed.error());
  return Reply::success(layer_summaries_json(*listed));
}

Reply layer_create_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto name = read_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  // Decoded to a LayerKind here, so a value that is no kind ends the call before the project is
  // locked.
  auto kind = read_arg<LayerKind>(call, "kind");
  if (!kind) return std::move(kind.error());
  auto created = layer_create(**state, *name, *kind);
  if (!created) return app_error_reply(created.error());
  return Reply::success(layer_summary_json(*created));
}

Reply layer_rename_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // Reading order decides which error is reported: with both layerId and name bad, the caller
  // hears about layerId.
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto name = read_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  return result_reply(layer_rename(**state, *layer, *name));
}

// The two rows that take a layer id and one boolean `visible`.
template <auto body>
Reply layer_flag_command(CommandCall& call) {
  // The layer function is a template argument, so each instance is a plain function whose address
  // fits the table. A new `body` must accept an AppState, a LayerId and a bool, in that order.
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto visible = read_arg<bool>(call, "visible");
  if (!visible) return std::move(visible.error());
  return result_reply(body(**state, *layer, *visible));
}

Reply layer_set_arrow_color_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // No index is a valid request: it is passed on empty and clears the stored color.
  auto color_idx = read_optional_arg<std::uint32_t>(call, "colorIdx");
  if (!color_idx) return std::move(color_idx.error());
  return result_reply(layer_set_arrow_color(**state, *layer, *color_idx));
}

Reply layer_set_sensor_style_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto stroke_color = read_optional_arg<std::string>(call, "strokeColor");
  if (!stroke_color) return std::move(stroke_color.error());
  auto stroke_width = read_optional_f32(call, "strokeWidth");
  if (!stroke_width) return std::move(stroke_width.error());
  auto fill_enabled = read_optional_arg<bool>(call, "fillEnabled");
  if (!fill_enabled) return std::move(fill_enabled.error());
  auto radius_mode = read_optional_arg<std::string>(call, "radiusMode");
  if (!radius_mode) return std::move(radius_mode.error());
  auto radius_meters = read_optional_f32(call, "radiusMeters");
  if (!radius_meters) return std::move(radius_meters.error());
  // Filled by position, so the order must follow the members of SensorStyleArgs. The width and the
  // radius are both optional floats, and swapping them would still compile.
  SensorStyleArgs args{std::move(*stroke_color), *stroke_width, *fill_enabled,
                       std::move(*radius_mode), *radius_meters};
  return result_reply(layer_set_sensor_style(**state, *layer, std::move(args)));
}

Reply layer_set_sensor_type_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // Any string decodes here; layer_set_sensor_type decides which names are accepted.
  auto sensor_type = read_optional_arg<std::string>(call, "sensorType");
  if (!sensor_type) return std::move(sensor_type.error());
  return result_reply(layer_set_sensor_type(**state, *layer, std::move(*sensor_type)));
}

Reply layer_set_boundary_style_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto fill_enabled = read_optional_arg<bool>(call, "fillEnabled");
  if (!fill_enabled) return std::move(fill_enabled.error());
  auto line_width = read_optional_f32(call, "lineWidth");
  if (!line_width) return std::move(line_width.error());
  auto color_idx = read_optional_arg<std::uint32_t>(call, "colorIdx");
  if (!color_idx) return std::move(color_idx.error());
  // Absent values travel as empty optionals and overwrite what is stored: sending only lineWidth
  // clears the fill flag and the color index.
  return result_reply(layer_set_boundary_style(
      **state, *layer, BoundaryStyleArgs{*fill_enabled, *line_width, *color_idx}));
}

Reply layer_value_quantiles_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // Checks just that this is a list of numbers. A list such as [0.1] decodes, and is refused later
  // by layer_value_quantiles when the layer is a point layer.
  auto quantiles = read_optional_arg<std::vector<double>>(call, "quantiles");
  if (!quantiles) return std::move(quantiles.error());
  auto attr = read_optional_arg<std::string>(call, "attr");
  if (!attr) return std::move(attr.error());
  return result_reply(
      layer_value_quantiles(**state, *layer, std::move(*quantiles), std::move(*attr)));
}

Reply layer_sensor_points_geojson_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto attr = read_optional_arg<std::string>(call, "attr");
  if (!attr) return std::move(attr.error());
  // The body already returns finished GeoJSON text, hence text_reply where the neighbouring
  // handlers use result_reply.
  return text_reply(layer_sensor_points_geojson(**state, *layer, std::move(*attr)));
}

}  // namespace

// The strings are the names callers use on the bus, so changing one breaks its callers. The wind
// row asks for RowAnswer::Text because its function returns GeoJSON already written out, unlike
// the other layer_id_command rows, which return structured values.
std::vector<CommandRow> layer_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"layer_list", queued, &layer_list_command},
      {"layer_create", queued, &layer_create_command},
      {"layer_rename", queued, &layer_rename_command},
      {"layer_set_visibility", queued, &layer_flag_command<&layer_set_visibility>},
      {"layer_set_annotation_visible", queued, &layer_flag_command<&layer_set_annotation_visible>},
      {"layer_set_arrow_color", queued, &layer_set_arrow_color_command},
      {"layer_set_sensor_style", queued, &layer_set_sensor_style_command},
      {"layer_set_boundary_style", queued, &layer_set_boundary_style_command},
      {"layer_set_sensor_type", queued, &layer_set_sensor_type_command},
      {"layer_files", queued, &layer_id_command<&layer_files>},
      {"layer_bbox", queued, &layer_id_command<&layer_bbox>},
      {"sensor_ts_range", queued, &layer_id_command<&sensor_ts_range>},
      {"sensor_alt_baseline", queued, &layer_id_command<&sensor_alt_baseline>},
      {"layer_value_quantiles", queued, &layer_value_quantiles_command},
      {"layer_wind_geojson", queued, &layer_id_command<&layer_wind_geojson, RowAnswer::Text>},
      {"layer_sensor_points_geojson", queued, &layer_sensor_points_geojson_command},
  };
}

}  // namespace korv
