/*
 * Runs the layer commands against the open project: listing, creating, renaming and styling
 * layers, and reading back boxes, ranges, source files and GeoJSON. Store work goes through
 * with_store, which holds the project lock for one callback, and storage errors are turned into
 * AppErrors on the way out. Two views over sensor points instead check the layer's kind under the
 * lock, release it, and work from the cached point record. The handlers in the second half decode
 * bus arguments and call these functions, and the table at the end gives the handlers their
 * command names.
 */
#include "app/commands/layers/layer_commands.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/layers/layer_id_rows.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "core/float_narrow.hpp"
#include "core/json_write.hpp"
#include "core/layer_style.hpp"
#include "storage/project_config.hpp"
#include "storage/project_store.hpp"
#include "storage/wind_samples.hpp"
#include "tiles/geojson.hpp"
#include "tiles/layer_access.hpp"
#include "tiles/layer_summaries.hpp"

namespace korv {
namespace {

// Runs `work` on the open store under the project lock; NoActiveProject
// when none is open.
template <class Work>
auto with_store(AppState& state, Work&& work)
    -> decltype(work(std::declval<const ProjectStore&>())) {
  // `project` keeps the lock until this function returns, after the result has been built. The
  // result therefore outlives the lock and must not point into the store. The early error return
  // also means that `work` has to return a std::expected whose error is an AppError.
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  return work(std::as_const(project->store()));
}

// Shared path of the style setters: the callback changes the fields it owns in the layer's
// LayerStyle and leaves the others alone. Callers capture their own parameters by reference, and
// some move strings out of them, so a callback must run before this returns and is good for one
// run.
std::expected<void, AppError> set_style(AppState& state, LayerId layer,
                                        const std::function<void(LayerStyle&)>& replace_owned) {
  return with_store(state, [&](const ProjectStore& store) {
    return app_result_from_storage(update_layer_style(store, layer, replace_owned));
  });
}

// The kind check under the lock, then the lock is let go: the record is
// read from the cache, so a large view never holds the project.
std::expected<std::shared_ptr<const LayerPoints>, AppError> checked_point_record(
    AppState& state, LayerId layer, std::string_view command) {
  auto checked = with_store(
      state, [&](const ProjectStore& store) { return require_point_layer(store, layer, command); });
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Success can still carry a null pointer, so callers test the record before asking for its
  // columns. The shared pointer they hold keeps the record alive while they read it without the
  // lock.
  return layer_info_get_or_load(state, layer);
}

// The view points into `text`, which must outlive it; callers pass a parameter that lives to the
// end of their function. A string that is present but empty stays present, as an empty view.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Puts both numbers in the message, so the caller can see which bound was broken.
AppError bad_quantiles(double lo, double hi) {
  return AppError::internal("quantiles must satisfy 0 <= lo < hi <= 1 (got " +
                            json::plain_number(lo) + ", " + json::plain_number(hi) + ")");
}

// The given pair, checked; or the configured one, used as it is.
std::expected<std::pair<double, double>, AppError> quantile_pair(
    const ProjectStore& store, const std::optional<std::vector<double>>& quantiles) {
  // The configured pair skips the checks below, so a change to those rules does not reach values
  // saved in the project config.
  if (!quantiles) {
    auto config = load_project_config(store);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::pair{config->sensor_display.palette_min_quantile,
                     config->sensor_display.palette_max_quantile};
  }
  if (quantiles->size() != 2) {
    return std::unexpected(AppError::internal("quantiles must be exactly two values"));
  }
  const double lo = (*quantiles)[0];
  const double hi = (*quantiles)[1];
  // Written as what must hold rather than what must not: a NaN fails its comparisons and is
  // refused with the rest. [0.02, 0.98] passes; [0.5, 0.5] fails on lo < hi, and [0, 1.5] fails on
  // the upper bound.
  const bool in_order = lo >= 0.0 && lo <= 1.0 && hi >= 0.0 && hi <= 1.0 && lo < hi;
  if (!in_order) return std::unexpected(bad_quantiles(lo, hi));
  return std::pair{lo, hi};
}

// Smallest and largest finite altitude, found in one pass. The values NaN, 12, 7.5 and infinity
// give 7.5 to 12; a column that is empty or has no finite value gives none.
std::optional<ValueRange> altitude_range(const SensorColumns& columns) {
  std::optional<ValueRange> range;
  for (float altitude : columns.altitude) {
    const double widened = altitude;
    // Must come before the first value is taken: a NaN used as the starting minimum and maximum
    // would stay there, since comparisons with it are false.
    if (!std::isfinite(widened)) continue;
    if (!range) {
      range = ValueRange{widened, widened};
      continue;
    }
    range->min = std::min(range->min, widened);
    range->max = std::max(range->max, widened);
  }
  return range;
}

// Takes the record by value so its strings can be moved into the entry. The fields are filled by
// position and must keep the order of SourceFileEntry.
SourceFileEntry entry_of(SourceFileRecord file) {
  return SourceFileEntry{file.file_idx,
                         std::move(file.source_path),
                         std::move(file.display_name),
                         std::move(file.template_id),
                         file.row_count,
                         file.ingest_ts_ms};
}

}  // namespace

std::expected<std::vector<LayerSummary>, AppError> layer_list(AppState& state) {
  return with_store(state, [](const ProjectStore& store) {
    return app_result_from_storage(list_layer_summaries(store));
  });
}

// Returns the summary of the new layer, so a caller can show it without listing the layers again.
std::expected<LayerSummary, AppError> layer_create(AppState& state, std::string_view name,
                                                   LayerKind kind) {
  return with_store(state, [&](const ProjectStore& store) {
    return app_result_from_storage(create_layer_summary(store, name, kind));
  });
}

std::expected<void, AppError> layer_rename(AppState& state, LayerId layer, std::string_view name) {
  return with_store(state, [&](const ProjectStore& store) {
    return app_result_from_storage(store.rename_layer(layer, name));
  });
}

// Layer visibility is set by its own store call, not through the style record that holds
// annotation visibility.
std::expected<void, AppError> layer_set_visibility(AppState& state, LayerId layer, bool visible) {
  return with_store(state, [&](const ProjectStore& store) {
    return app_result_from_storage(store.set_layer_visible(layer, visible));
  });
}

std::expected<void, AppError> layer_set_arrow_color(AppState& state, LayerId layer,
                                                    std::optional<std::uint32_t> color_idx) {
  // Assigned even when empty, which is how a caller removes a chosen color.
  return set_style(state, layer, [&](LayerStyle& style) { style.arrow_color_idx = color_idx; });
}

// Replaces the five sensor fields as a group, not one by one. A call that gives only a stroke
// width of 2 stores that width and clears the stroke color, fill flag, radius mode and radius, so
// callers send the values they want to keep as well.
std::expected<void, AppError> layer_set_sensor_style(AppState& state, LayerId layer,
                                                     SensorStyleArgs args) {
  return set_style(state, layer, [&](LayerStyle& style) {
    style.sensor_stroke_color = std::move(args.stroke_color);
    style.sensor_stroke_width = args.stroke_width;
    style.sensor_fill_enabled = args.fill_enabled;
    style.sensor_radius_mode = std::move(args.radius_mode);
    style.sensor_radius_meters = args.radius_meters;
  });
}

std::expected<void, AppError> layer_set_sensor_type(AppState& state, LayerId layer,
                                                    std::optional<std::string> sensor_type) {
  // Checked before the project is locked, so a bad name changes nothing. The match is exact:
  // "tdlas" is accepted and "TDLAS" is refused. No type at all is allowed and clears the stored
  // one.
  if (sensor_type && *sensor_type != "tdlas" && *sensor_type != "sniffer") {
    return std::unexpected(AppError::internal("invalid sensor type '" + *sensor_type +
                                              "' (expected 'tdlas' or 'sniffer')"));
  }
  return set_style(state, layer,
                   [&](LayerStyle& style) { style.sensor_type = std::move(sensor_type); });
}

// Like the sensor style, the three boundary fields are written together, and an absent argument
// clears its field.
std::expected<void, AppError> layer_set_boundary_style(AppState& state, LayerId layer,
                                                       BoundaryStyleArgs args) {
  return set_style(state, layer, [&](LayerStyle& style) {
    style.boundary_fill_enabled = args.fill_enabled;
    style.boundary_line_width = args.line_width;
    style.boundary_color_idx = args.color_idx;
  });
}

std::expected<void, AppError> layer_set_annotation_visible(AppState& state, LayerId layer,
                                                           bool visible) {
  return set_style(state, layer, [&](LayerStyle& style) {
    // Off is stored as no value rather than false, so the field holds either true or nothing. Code
    // that reads the style has to treat a missing value as hidden to agree with this.
    style.annotation_visible = visible ? std::optional<bool>(true) : std::nullopt;
  });
}

std::expected<std::optional<LayerBoxResult>, AppError> layer_bbox(AppState& state, LayerId layer) {
  return with_store(
      state,
      [&](const ProjectStore& store) -> std::expected<std::optional<LayerBoxResult>, AppError> {
        // The kind has to be known first, because the box is worked out differently by kind. Both
        // reads happen under one hold of the lock, so they see the same layer.
        auto row = store.get_layer(layer);
        if (!row) return std::unexpected(app_error_from_storage(std::move(row.error())));
        auto box = layer_bbox_by_kind(store, row->kind, layer);
        if (!box) return std::unexpected(app_error_from_storage(std::move(box.error())));
        // A layer without a box is a normal answer, not an error; an unknown layer would already
        // have failed at get_layer if the store reports it so.
        if (!*box) return std::nullopt;
        const LayerBbox& found = **box;
        // Filled by position as both latitudes and then both longitudes, not as the west, south,
        // east, north order of a GeoJSON bbox.
        return LayerBoxResult{found.min_lat, found.max_lat, found.min_lon, found.max_lon};
      });
}

std::expected<std::optional<TimeRangeResult>, AppError> sensor_ts_range(AppState& state,
                                                                        LayerId layer) {
  return with_store(
      state,
      [&](const ProjectStore& store) -> std::expected<std::optional<TimeRangeResult>, AppError> {
        // A layer of another kind is an error here, whereas layer_value_quantiles answers none for
        // it. The command name is passed along to the check.
        if (auto checked = require_point_layer(store, layer, "sensor_ts_range"); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        auto range = store.sensor_time_range(layer);
        if (!range) return std::unexpected(app_error_from_storage(std::move(range.error())));
        // The outer test is for a failed read, this one for a layer with no time range to report.
        if (!*range) return std::nullopt;
        return TimeRangeResult{(*range)->min_ts_ms, (*range)->max_ts_ms};
      });
}

// Scans the cached altitude column after the lock is released. No record and no finite altitude
// both come out as none, so a caller cannot tell them apart.
std::expected<std::optional<ValueRange>, AppError> sensor_alt_baseline(AppState& state,
                                                                       LayerId layer) {
  auto record = checked_point_record(state, layer, "sensor_alt_baseline");
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::nullopt;
  return altitude_range((*record)->columns());
}

// The value range between two quantiles of one sensor column. The column name is parsed before the
// lock is taken, so a bad name fails whatever the layer is.
std::expected<std::optional<ValueRange>, AppError> layer_value_quantiles(
    AppState& state, LayerId layer, std::optional<std::vector<double>> quantiles,
    std::optional<std::string> attr) {
  auto column = parse_color_attribute(view_of(attr));
  if (!column) return std::unexpected(std::move(column.error()));
  return with_store(
      state, [&](const ProjectStore& store) -> std::expected<std::optional<ValueRange>, AppError> {
        auto row = store.get_layer(layer);
        if (!row) return std::unexpected(app_error_from_storage(std::move(row.error())));
        // Comes before the quantiles are looked at, so a layer without points answers none even
        // when the given pair is invalid.
        if (!is_point_layer(row->kind)) return std::nullopt;
        auto pair = quantile_pair(store, quantiles);
        if (!pair) return std::unexpected(std::move(pair.error()));
        auto values = store.sensor_column_quantiles(layer, {pair->first, pair->second}, *column);
        if (!values) return std::unexpected(app_error_from_storage(std::move(values.error())));
        // Either quantile can be missing, and a range needs both; one alone is reported as none.
        if (values->size() != 2 || !(*values)[0] || !(*values)[1]) return std::nullopt;
        const double low = *(*values)[0];
        const double high = *(*values)[1];
        // Keeps the range from having zero width when both quantiles fall on the same value: a
        // column where every value is 5 gives 5 to 6, while 2 and 9 are returned unchanged.
        return ValueRange{low, high > low ? high : high + 1.0};
      });
}

std::expected<std::vector<SourceFileEntry>, AppError> layer_files(AppState& state, LayerId layer) {
  return with_store(
      state,
      [&](const ProjectStore& store) -> std::expected<std::vector<SourceFileEntry>, AppError> {
        auto files = store.list_source_files(layer);
        if (!files) return std::unexpected(app_error_from_storage(std::move(files.error())));
        std::vector<SourceFileEntry> entries;
        entries.reserve(files->size());
        // The loop variable is a non-const reference so each record can be moved from; `files` is
        // not read again afterwards.
        for (SourceFileRecord& file : *files) entries.push_back(entry_of(std::move(file)));
        return entries;
      });
}

std::expected<std::string, AppError> layer_wind_geojson(AppState& state, LayerId layer) {
  return with_store(state, [&](const ProjectStore& store) -> std::expected<std::string, AppError> {
    // Checks for exactly the Wind kind, so other layers get an error instead of an empty
    // collection.
    auto checked = require_layer_kind(store, layer, LayerKind::Wind, "layer_wind_geojson");
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto samples = store.read_wind_samples(layer);
    if (!samples) return std::unexpected(app_error_from_storage(std::move(samples.error())));
    // The text is built inside the callback, so the project stays locked until it is done, unlike
    // the sensor points below.
    return wind_geojson(*samples);
  });
}

// Parses the attribute first, then checks the layer and fetches its record, so a bad attribute is
// reported ahead of a bad layer. What a missing attribute stands for is left to
// parse_color_attribute.
std::expected<std::string, AppError> layer_sensor_points_geojson(AppState& state, LayerId layer,
                                                                 std::optional<std::string> attr) {
  auto column = parse_color_attribute(view_of(attr));
  if (!column) return std::unexpected(std::move(column.error()));
  auto record = checked_point_record(state, layer, "layer_sensor_points_geojson");
  if (!record) return std::unexpected(std::move(record.error()));
  // No record still answers with a GeoJSON text, so the map gets something it can load rather than
  // an error.
  if (!*record) return std::string(kEmptyPointsGeojson);
  return sensor_points_geojson((*record)->columns(), *column);
}

namespace {

// Read as f64 and narrowed, so a value beyond float's range becomes an
// infinity rather than an undefined conversion.
std::expected<std::optional<float>, Reply> read_optional_f32(const CommandCall& call,
                                                             std::string_view key) {
  auto wide = read_optional_arg<double>(call, key);
  if (!wide) return std::unexpected(std::move(wide.error()));
  // An absent value and a failed read stay apart: the first is an empty optional inside a success,
  // the second an error Reply that the handler returns as it is.
  if (!*wide) return std::optional<float>();
  return std::optional<float>(narrow_to_f32(**wide));
}

Reply layer_list_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // The double dereference goes through the expected and then the handle it holds, which is why
  // the state check has to come first.
  auto listed = layer_list(**state);
  if (!listed) return app_error_reply(listed.error());
  return Reply::success(layer_summaries_json(*listed));
}

Reply layer_create_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto name = read_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  auto kind = read_arg<LayerKind>(call, "kind");
  if (!kind) return std::move(kind.error());
  auto created = layer_create(**state, *name, *kind);
  if (!created) return app_error_reply(created.error());
  // The summary is written by its own JSON function, so this handler splits error and success
  // itself instead of using result_reply.
  return Reply::success(layer_summary_json(*created));
}

Reply layer_rename_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto name = read_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  return result_reply(layer_rename(**state, *layer, *name));
}

// The two rows that take a layer id and one boolean `visible`.
template <auto body>
Reply layer_flag_command(CommandCall& call) {
  // Serves both visibility rows. The two functions store the flag in different places, but share a
  // signature, and that is what lets one template cover them.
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
  auto color_idx = read_optional_arg<std::uint32_t>(call, "colorIdx");
  if (!color_idx) return std::move(color_idx.error());
  // An empty index is passed on as it is and clears the stored color.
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
  // Built only after the five reads have succeeded, so a bad radius leaves the stored style
  // untouched even when the stroke values were fine.
  SensorStyleArgs args{std::move(*stroke_color), *stroke_width, *fill_enabled,
                       std::move(*radius_mode), *radius_meters};
  return result_reply(layer_set_sensor_style(**state, *layer, std::move(args)));
}

Reply layer_set_sensor_type_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto sensor_type = read_optional_arg<std::string>(call, "sensorType");
  if (!sensor_type) return std::move(sensor_type.error());
  // The accepted names are checked inside layer_set_sensor_type, so a wrong name comes back as
  // that function's error, not as a decoding error.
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
  // The three values go in by position, in the order fill, width, color, whatever order the caller
  // sent them in.
  return result_reply(layer_set_boundary_style(
      **state, *layer, BoundaryStyleArgs{*fill_enabled, *line_width, *color_idx}));
}

Reply layer_value_quantiles_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // Left out, the pair comes from the project config; given, its length, range and order are
  // checked by layer_value_quantiles.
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
  // The function returns a complete GeoJSON string, so it is answered as text.
  return text_reply(layer_sensor_points_geojson(**state, *layer, std::move(*attr)));
}

}  // namespace

// To add a command, add a row here: a function that takes just the state and a layer id can go
// through layer_id_command, while other arguments need a handler above. The rows here are all
// Queued.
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
