#pragma once

// The synchronous layer commands: list, create, rename, hide and style a
// layer, and read facts and views of one layer. Each is a plain function on
// the state, shared by the command table and the assistant tools; the
// colour attribute and the sensor type are checked before the project lock.
// The commands' handlers and rows are in layer_commands.cpp with them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "core/layer_summary.hpp"

namespace korv {

struct SourceFileEntry {
  std::uint32_t file_idx = 0;
  std::string source_path;
  std::string display_name;
  std::optional<std::string> template_id;
  std::uint32_t row_count = 0;
  std::int64_t ingest_ts_ms = 0;
};

inline auto describe(decode::Tag<SourceFileEntry>) {
  using R = SourceFileEntry;
  return decode::strict_record(
      "SourceFileEntry", decode::field("fileIdx", &R::file_idx),
      decode::field("sourcePath", &R::source_path), decode::field("displayName", &R::display_name),
      decode::field("templateId", &R::template_id), decode::field("rowCount", &R::row_count),
      decode::field("ingestTsMs", &R::ingest_ts_ms));
}

struct LayerBoxResult {
  double min_lat = 0.0;
  double max_lat = 0.0;
  double min_lon = 0.0;
  double max_lon = 0.0;
};

inline auto describe(decode::Tag<LayerBoxResult>) {
  using R = LayerBoxResult;
  return decode::strict_record(
      "LayerBbox", decode::field("minLat", &R::min_lat), decode::field("maxLat", &R::max_lat),
      decode::field("minLon", &R::min_lon), decode::field("maxLon", &R::max_lon));
}

struct TimeRangeResult {
  std::int64_t min_ts_ms = 0;
  std::int64_t max_ts_ms = 0;
};

inline auto describe(decode::Tag<TimeRangeResult>) {
  using R = TimeRangeResult;
  return decode::strict_record("TimeRange", decode::field("minTsMs", &R::min_ts_ms),
                               decode::field("maxTsMs", &R::max_ts_ms));
}

struct ValueRange {
  double min = 0.0;
  double max = 0.0;
};

inline auto describe(decode::Tag<ValueRange>) {
  using R = ValueRange;
  return decode::strict_record("ValueRange", decode::field("min", &R::min),
                               decode::field("max", &R::max));
}

// The owned fields of the two grouped setters; an absent one is cleared.
struct SensorStyleArgs {
  std::optional<std::string> stroke_color;
  std::optional<float> stroke_width;
  std::optional<bool> fill_enabled;
  std::optional<std::string> radius_mode;
  std::optional<float> radius_meters;
};

struct BoundaryStyleArgs {
  std::optional<bool> fill_enabled;
  std::optional<float> line_width;
  std::optional<std::uint32_t> color_idx;
};

// What layer_sensor_points_geojson answers without a record: `type` first,
// unlike the writers' empty collection.
inline constexpr std::string_view kEmptyPointsGeojson =
    R"({"type":"FeatureCollection","features":[]})";

std::expected<std::vector<LayerSummary>, AppError> layer_list(AppState& state);
std::expected<LayerSummary, AppError> layer_create(AppState& state, std::string_view name,
                                                   LayerKind kind);
std::expected<void, AppError> layer_rename(AppState& state, LayerId layer, std::string_view name);
std::expected<void, AppError> layer_set_visibility(AppState& state, LayerId layer, bool visible);

std::expected<void, AppError> layer_set_arrow_color(AppState& state, LayerId layer,
                                                    std::optional<std::uint32_t> color_idx);
std::expected<void, AppError> layer_set_sensor_style(AppState& state, LayerId layer,
                                                     SensorStyleArgs args);
// Only "tdlas" and "sniffer", checked before the project lock; none clears.
std::expected<void, AppError> layer_set_sensor_type(AppState& state, LayerId layer,
                                                    std::optional<std::string> sensor_type);
std::expected<void, AppError> layer_set_boundary_style(AppState& state, LayerId layer,
                                                       BoundaryStyleArgs args);
// False removes the field: the stored text never holds false.
std::expected<void, AppError> layer_set_annotation_visible(AppState& state, LayerId layer,
                                                           bool visible);

std::expected<std::optional<LayerBoxResult>, AppError> layer_bbox(AppState& state, LayerId layer);
std::expected<std::optional<TimeRangeResult>, AppError> sensor_ts_range(AppState& state,
                                                                        LayerId layer);
// The finite barometric altitudes of the cached record; none without one.
std::expected<std::optional<ValueRange>, AppError> sensor_alt_baseline(AppState& state,
                                                                       LayerId layer);
// The values at the two fractions (the project's configured pair when none
// is given); never an empty range. None for a layer that is not a point layer.
std::expected<std::optional<ValueRange>, AppError> layer_value_quantiles(
    AppState& state, LayerId layer, std::optional<std::vector<double>> quantiles,
    std::optional<std::string> attr);
// Any kind; an unknown id lists nothing.
std::expected<std::vector<SourceFileEntry>, AppError> layer_files(AppState& state, LayerId layer);

std::expected<std::string, AppError> layer_wind_geojson(AppState& state, LayerId layer);
std::expected<std::string, AppError> layer_sensor_points_geojson(AppState& state, LayerId layer,
                                                                 std::optional<std::string> attr);

// The sixteen synchronous layer commands, each with its argument reader.
std::vector<CommandRow> layer_command_rows();

}  // namespace korv
