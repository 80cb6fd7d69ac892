// layer_value_quantiles, layer_sample_rows and layer_wind_geojson: a look
// into one layer's data.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/mcp/tools/tool_args.hpp"
#include "app/mcp/tools/tools.hpp"
#include "storage/project_store.hpp"
#include "storage/wind_samples.hpp"
#include "tiles/geojson.hpp"
#include "tiles/layer_access.hpp"

namespace korv::tools {
namespace {

// Three tools show what one layer holds: quantiles of its value column, its first rows, or its
// wind samples as GeoJSON. The layer's kind decides the path: point layers are read through their
// bounding box, wind layers through their samples, and shape layers have no rows to show. Two of
// the tools leave decoding and layer lookup to with_layer; layer_value_quantiles does both itself,
// since it checks its arguments before the store is asked for. Missing measurements are written as
// null, so rows of one sort carry the same keys.
const std::vector<double> kDefaultQuantiles = {0.05, 0.5, 0.95};
constexpr std::uint64_t kDefaultSampleRows = 50;
constexpr std::uint64_t kMostSampleRows = 1000;

json::Value quantiles_object(const std::vector<double>& quantiles, const std::vector<std::optional<double>>& values) {
  std::optional<double> least;
  std::optional<double> most;
  json::Value listed = json::Value::array();
  for (const std::optional<double>& value : values) {
    listed.push_back(number_or_null(value));
    // A missing value is listed first and skipped only here, so "values" stays in step with
    // "quantiles". For null, 5, 2 the list keeps three places, the least goes from 5 to 2 and the
    // most stays 5.
    if (!value) continue;
    least = least ? std::min(*least, *value) : *value;
    most = most ? std::max(*most, *value) : *value;
  }
  json::Value object = json::Value::object();
  object["max"] = number_or_null(most);
  object["min"] = number_or_null(least);
  object["quantiles"] = json::Value::array();
  for (double q : quantiles) object["quantiles"].push_back(q);
  object["values"] = std::move(listed);
  return object;
}

// Absent extras and text that does not parse both give null. Any valid JSON is passed on, arrays
// and plain numbers too, whereas layer_columns takes keys from objects alone.
json::Value extras_value(const std::optional<std::string>& extras) {
  if (!extras) return json::Value();
  auto parsed = json::parse(*extras);
  return parsed ? std::move(*parsed) : json::Value();
}

// Only the position is written unconditionally; the other fields may be missing and then read
// null. The time goes through integer_or_null and so stays a whole number.
json::Value point_row(const SensorPointRecord& point) {
  json::Value row = json::Value::object();
  row["altTtf"] = number_or_null(point.alt_ttf);
  row["altitude"] = number_or_null(point.altitude);
  row["extras"] = extras_value(point.extras);
  row["groundSpeed"] = number_or_null(point.ground_speed);
  row["heading"] = number_or_null(point.heading);
  row["lat"] = point.lat;
  row["lon"] = point.lon;
  row["pitch"] = number_or_null(point.pitch);
  row["roll"] = number_or_null(point.roll);
  row["tsMs"] = integer_or_null(point.ts_ms);
  row["value"] = number_or_null(point.value);
  return row;
}

json::Value wind_row(const WindSampleRecord& sample) {
  json::Value row = json::Value::object();
  row["directionDeg"] = sample.direction_deg;
  row["heightM"] = number_or_null(sample.height_m);
  row["lat"] = sample.lat;
  row["lon"] = sample.lon;
  row["speedMs"] = sample.speed_ms;
  row["tsMs"] = integer_or_null(sample.ts_ms);
  return row;
}

// Points are read by box, so the layer's own box is fetched first to take in its rows. A layer
// without one answers an empty array, not an error. The limit goes to the store, which reads no
// more than that.
ToolOutcome point_rows(const ProjectStore& store, LayerId layer, std::size_t limit) {
  auto box = store.sensor_layer_bbox(layer);
  if (!box) return std::unexpected(tool_error(std::move(box.error())));
  json::Value rows = json::Value::array();
  if (!*box) return rows;
  auto points = store.read_sensor_points_in_bbox(layer, **box, limit);
  if (!points) return std::unexpected(tool_error(std::move(points.error())));
  for (const SensorPointRecord& point : *points) rows.push_back(point_row(point));
  return rows;
}

ToolOutcome wind_rows(const ProjectStore& store, LayerId layer, std::size_t limit) {
  auto samples = store.read_wind_samples(layer);
  if (!samples) return std::unexpected(tool_error(std::move(samples.error())));
  json::Value rows = json::Value::array();
  // The samples are read in full and cut here: the limit shortens the answer, not the read. Both
  // bounds are needed, as a layer may hold fewer samples than asked for.
  for (std::size_t i = 0; i < samples->size() && i < limit; ++i) rows.push_back(wind_row((*samples)[i]));
  return rows;
}

ToolError shapes_layer(LayerId layer, std::string_view what) {
  return tool_error(AppError::internal("layer " + std::to_string(layer.value) + " is a " + std::string(what) +
                                       " layer; use list_layer_files or layer_bbox instead"));
}

}  // namespace

ToolOutcome layer_value_quantiles(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<QuantileArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // An empty list is refused, while an absent one means the defaults, so the two must be told
  // apart before the choice below.
  if (args->quantiles && args->quantiles->empty()) {
    return std::unexpected(ToolError::invalid_arguments("quantiles must be non-empty if provided"));
  }
  // The reference points into `args` or at the file's constant; both outlive the lambda that uses
  // it.
  const std::vector<double>& quantiles = args->quantiles ? *args->quantiles : kDefaultQuantiles;
  return with_open_store(context.state, [&](const ProjectStore& store) -> ToolOutcome {
    auto layer = store.get_layer(args->layer_id);
    if (!layer) return std::unexpected(tool_error(std::move(layer.error())));
    // A layer that is not a point layer answers null, not an error.
    if (!is_point_layer(layer->kind)) return json::Value();
    auto values = store.sensor_column_quantiles(layer->id, quantiles, ColorAttribute::Value);
    if (!values) return std::unexpected(tool_error(std::move(values.error())));
    return quantiles_object(quantiles, *values);
  });
}

ToolOutcome layer_sample_rows(const json::Value& arguments, const ToolContext& context) {
  return with_layer<SampleRowsArgs>(arguments, context,
                                    [](const ProjectStore& store, const LayerRecord& layer,
                                       const SampleRowsArgs& args) -> ToolOutcome {
    // Out-of-range requests are pulled into range, not refused: an absent n gives 50, 0 gives 1
    // and 5000 gives 1000.
    const auto limit = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(args.n.value_or(kDefaultSampleRows), 1, kMostSampleRows));
    switch (layer.kind) {
      // Sensor and leak layers share one reader, as both hold their rows as sensor points.
      case LayerKind::Sensor:
      case LayerKind::Leaks:
        return point_rows(store, layer.id, limit);
      case LayerKind::Wind:
        return wind_rows(store, layer.id, limit);
      case LayerKind::Boundaries:
        return std::unexpected(shapes_layer(layer.id, "boundaries"));
      case LayerKind::Plumes:
        return std::unexpected(shapes_layer(layer.id, "plumes"));
    }
    // Reached only by a kind the switch does not name; it gets the same refusal with its own name
    // in the text.
    return std::unexpected(shapes_layer(layer.id, as_str(layer.kind)));
  });
}

ToolOutcome layer_wind_geojson(const json::Value& arguments, const ToolContext& context) {
  return with_layer<WindGeojsonArgs>(arguments, context,
                                     [](const ProjectStore& store, const LayerRecord& layer,
                                        const WindGeojsonArgs&) -> ToolOutcome {
    // The kind is checked before the read, so a wrong layer gets an error naming its kind and not
    // an empty collection.
    if (layer.kind != LayerKind::Wind) {
      return std::unexpected(tool_error(AppError::internal("layer " + std::to_string(layer.id.value) +
                                                           " is not a wind layer (got " +
                                                           std::string(debug_name(layer.kind)) + ")")));
    }
    auto samples = store.read_wind_samples(layer.id);
    if (!samples) return std::unexpected(tool_error(std::move(samples.error())));
    // wind_geojson gives text. It is parsed back so that the answer holds a JSON structure and not
    // one long quoted string.
    auto parsed = json::parse(wind_geojson(*samples));
    if (!parsed) {
      return std::unexpected(tool_error(AppError::internal("wind_geojson parse: " + parsed.error().display())));
    }
    // The move is written out because *parsed is not a plain local name: without it the whole
    // collection would be copied.
    return std::move(*parsed);
  });
}

}  // namespace korv::tools
