/*
 * Describes the tools offered over MCP: a name, a description for the client and a JSON Schema for
 * the arguments. Small helpers each take a schema by value, add one constraint and return it, so
 * calls nest from the type outwards; object_schema then gathers the results into a closed argument
 * object. tool_definitions puts the entries together in a fixed order, and tools_list converts
 * them to the JSON array form. The schemas only state the limits; nothing here checks arguments
 * against them.
 */
#include "app/mcp/catalogue.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace korv {
namespace {

using json::Value;
using Properties = std::initializer_list<std::pair<std::string_view, Value>>;

// The innermost call of the nested helpers: it creates the object to which the others add their
// keywords.
Value schema(std::string_view type) {
  Value out = Value::object();
  out["type"] = std::string(type);
  return out;
}

// The type or null.
Value nullable(std::string_view type) {
  Value out = Value::object();
  out["type"] = Value::array({std::string(type), "null"});
  return out;
}

// Bounds are unsigned integers so that they are written 0 and 1, not 0.0.
Value at_least(std::uint64_t bound, Value out) {
  out["minimum"] = bound;
  return out;
}

// Excludes the bound itself: above(0, …) refuses 0 and accepts 0.001, where at_least(0, …) accepts
// both.
Value above(std::uint64_t bound, Value out) {
  out["exclusiveMinimum"] = bound;
  return out;
}

// Both ends are allowed, so within(0, 360, …) accepts 0 and 360. The caller must keep low at or
// below high, or no number can match.
Value within(std::uint64_t low, std::uint64_t high, Value out) {
  out["maximum"] = high;
  return at_least(low, std::move(out));
}

// The constraints in `items` apply to each element; the length of the array is not limited, so an
// empty one passes.
Value array_of(Value items) {
  Value out = schema("array");
  out["items"] = std::move(items);
  return out;
}

// In JSON Schema a default is only an annotation. Validation does not fill it in, so the code that
// runs the tool has to apply the same fallback when the argument is absent.
Value defaulting(bool fallback, Value out) {
  out["default"] = fallback;
  return out;
}

// A closed object: no members beyond `properties`; `required` only when
// something is.
Value object_schema(Properties properties, std::initializer_list<std::string_view> required = {}) {
  Value out = Value::object();
  // Makes a misspelt argument an error under the schema instead of something silently ignored. It
  // also means that a new argument must be listed in `properties` before clients can send it.
  out["additionalProperties"] = false;
  Value members = Value::object();
  // Elements of an initializer_list are const, so each property is copied rather than moved. If a
  // key is listed twice, the later entry replaces the earlier one.
  for (const auto& [key, property] : properties) members[std::string(key)] = property;
  out["properties"] = std::move(members);
  // Names here are not compared with `properties`. A required name missing there would make the
  // schema impossible to satisfy, because the object is closed.
  if (required.size() != 0) {
    Value names = Value::array();
    for (std::string_view name : required) names.push_back(std::string(name));
    out["required"] = std::move(names);
  }
  out["type"] = "object";
  return out;
}

// Ids start at 1, so 0 and negative numbers are refused by the schema.
Value layer_id() { return at_least(1, schema("integer")); }

// Nothing is required in the override objects: a client may send one field, or an empty object,
// and leave the rest out. Strict and inclusive bounds are mixed on purpose of range: dbscanEpsM
// must be greater than 0, while secondaryMaxDistanceM may be 0.
Value leak_overrides() {
  return object_schema({
      {"thresholdPpmM", schema("number")},
      {"dbscanEpsM", above(0, schema("number"))},
      {"dbscanMinSamples", at_least(1, schema("integer"))},
      {"windSkipThresholdMs", at_least(0, schema("number"))},
      {"windPositionDClampM", above(0, schema("number"))},
      {"downwindConeFullWidthDeg", within(0, 360, schema("number"))},
      {"secondaryMaxDistanceM", at_least(0, schema("number"))},
      {"secondaryMaxFraction", within(0, 1, schema("number"))},
      {"spatialPrecisionBufferM", at_least(0, schema("number"))},
  });
}

// The two counts are integers of at least 1; the lengths and the wind speed must be strictly
// positive. backgroundQuantile is a fraction, so the 5th percentile is written 0.05, not 5.
Value plume_overrides() {
  return object_schema({
      {"nPlanes", at_least(1, schema("integer"))},
      {"bufferM", above(0, schema("number"))},
      {"binWidthM", above(0, schema("number"))},
      {"backgroundQuantile", within(0, 1, schema("number"))},
      {"minWindSpeedMs", above(0, schema("number"))},
      {"minSamples", at_least(1, schema("integer"))},
      {"minMeanAngleDeg", within(0, 90, schema("number"))},
  });
}

// The decimation step is accepted by the run but not offered.
Value track_segmentation_overrides() {
  // The minimum and maximum of a pair are bounded separately, so the schema also accepts a minimum
  // above its maximum. scanLineGapFillTolerance must exceed 1: 1 is refused and 1.5 passes.
  return object_schema({
      {"headingMinDeviationDeg", above(0, schema("number"))},
      {"headingMaxDeviationDeg", above(0, schema("number"))},
      {"phaseMinDeviationM", above(0, schema("number"))},
      {"phaseMaxDeviationM", above(0, schema("number"))},
      {"offsetMaxOverlapM", at_least(0, schema("number"))},
      {"scanLineGapFillTolerance", above(1, schema("number"))},
      {"minPatternScanLines", at_least(1, schema("integer"))},
  });
}

// The one argument of the layer tools; prewarm also runs without it.
Value layer_id_argument() { return object_schema({{"layerId", layer_id()}}); }
Value required_layer_id_argument() { return object_schema({{"layerId", layer_id()}}, {"layerId"}); }

// These texts reach the client word for word. Adjacent literals are joined without a separator, so
// each piece that continues needs its own trailing space. Limits and defaults mentioned in the
// prose are not derived from the schemas below and have to be changed together with them.
constexpr std::string_view kProjectInfo =
    "Return information about the currently open project: directory, schema version, and whether "
    "a project is open.";
constexpr std::string_view kProjectOpen =
    "Open a project by name and make it the active project. `name` is matched case-insensitively "
    "against the directory name of entries in the recent-projects list. Returns the resolved "
    "directory, schema version, and `openMs` — the wall-clock time spent opening the database, "
    "which surfaces how slow a cold re-open of a large project is.";
// Omitting `layerId` is allowed by layer_id_argument, the variant that has no `required` list.
constexpr std::string_view kPrewarmTiles =
    "Pre-build map tiles for the active project's sensor layers into the in-memory tile cache — "
    "the same bounded pass (zooms 12–17, capped at 256 tiles per layer) the GUI runs in the "
    "background right after opening a project. This is the work that actually dominates "
    "perceived open latency (the SQLite open is near-instant). Pass `layerId` to prewarm a single "
    "sensor layer; omit it to prewarm all. Returns per-layer and aggregate tile counts and "
    "wall-clock timing.";
constexpr std::string_view kListLayers =
    "List every layer in the active project with id, name, kind (sensor/wind/boundaries), "
    "visibility, and total row count.";
constexpr std::string_view kListLayerFiles =
    "List the source files that have been ingested into a given layer.";
constexpr std::string_view kLayerBbox =
    "Return the bounding box of a layer's data in WGS84 degrees, or null if the layer has no "
    "rows.";
// The default list appears only in this text; the schema gives just the range of each quantile.
constexpr std::string_view kLayerValueQuantiles =
    "Compute quantiles of a sensor layer's primary value column. Defaults to [0.05, 0.5, 0.95]; "
    "pass a custom list via `quantiles`.";
constexpr std::string_view kLayerColumns =
    "Enumerate the columns of a sensor layer: first-class column names and the union of "
    "extras-JSON keys observed in a sample of rows.";
// The limit of 1000 is repeated as the maximum of `n` in tool_definitions.
constexpr std::string_view kLayerSampleRows =
    "Return up to N rows from a sensor or wind layer for inspection. Hard capped at 1000 rows.";
constexpr std::string_view kLayerWindGeojson =
    "Return the exact GeoJSON FeatureCollection the backend serves to MapLibre for a WIND layer, "
    "as a parsed JSON object. Each feature is a Point with `speed_ms` and `direction_deg` "
    "properties. Useful for verifying that the render-side data pipeline is intact when arrows "
    "don't appear on the map.";
constexpr std::string_view kListTemplates =
    "List all bundled + user CSV ingest templates with their layer kind and primary-value column.";
constexpr std::string_view kListAlgorithms =
    "List the algorithms callable through this MCP server, with the names of the run_* tools and "
    "a one-line description of each.";
// The default of `skipInvalid` is also in the tool's schema, as defaulting(true, …); the default
// output name is given only here.
constexpr std::string_view kRunLateralCorrection =
    "Rewrite every row's lat/lon in a SENSOR layer to the ground footprint of the body-frame down "
    "beam under that row's pitch / roll / heading. Output is written into a new SENSOR layer; the "
    "input layer is not modified. By default (`skipInvalid: true`) rows that are missing "
    "pitch/roll/heading/altitude or have altitude ≤ 0 are silently dropped from the output; set "
    "`skipInvalid: false` to instead halt on the first such row. `altitude` is treated as AGL in "
    "meters. Pass `outputLayerName` to choose the destination name; otherwise defaults to "
    "`<source>_corrected`. Returns `rowCount` (written rows) and `skippedCount` (dropped rows).";
// The fallback values are named only in this text, as leak_overrides carries bounds but no
// defaults.
constexpr std::string_view kRunLeakDetection =
    "Run the §11 leak-detection pipeline (threshold → DBSCAN → wind-position weighting → weighted "
    "centroid → secondary-cloud removal → sector clip) and write the surviving clusters into a "
    "new SENSOR layer. Returns the new layer id and a count of detected leaks. Missing override "
    "fields fall back to the project snapshot defaults (threshold 300 ppm·m, ε 15 m, etc.).";
// The defaults for `nPlanes` and `bufferM` are likewise absent from plume_overrides, which gives
// only their lower bounds.
constexpr std::string_view kRunPlumeQ =
    "Estimate methane flow rate Q (kg/hr) for every plume shape in a layer. `plumeLayerId` is a "
    "PLUMES layer holding one or more user-drawn polygons. For each shape the algorithm generates "
    "`nPlanes` (default 10) flux planes perpendicular to wind across the polygon's downwind "
    "extent, integrates each chord by nearest-sensor sampling (cap `bufferM`, default 15 m) "
    "weighted by |sin θ|, and takes the median across planes. Wind is aggregated from "
    "`windLayerId`. The per-shape Q is persisted onto each shape (NULL when no plane had signal). "
    "Returns one entry per shape under `shapes`.";
constexpr std::string_view kRunTrackSegmentation =
    "Detect lawnmower-style survey patterns in a SENSOR layer and write the result into a new "
    "SENSOR layer. Each output row carries the same lat/lon/value as the input plus `patternId` / "
    "`scanLineId` / `segmentId` merged into `extras_json` (all three `null` for points the "
    "algorithm couldn't classify into a pattern). Points are processed in stored order (per-layer "
    "`idx`), which should match flight order. Pass `outputLayerName` to choose the destination "
    "name; otherwise defaults to `<source>_tracks`.";

}  // namespace

// Builds the whole list anew on each call, so a caller owns its copy and may move the schemas out
// of it. The order of the add calls is the order in which clients see the tools.
std::vector<ToolDefinition> tool_definitions() {
  std::vector<ToolDefinition> tools;
  // One slot for each add call below; a different number would cost at most a reallocation or some
  // spare space.
  tools.reserve(16);
  auto add = [&tools](std::string_view name, std::string_view description, Value schema) {
    // The name and description are views of string literals, which last as long as the program, so
    // they stay valid after this function returns.
    tools.push_back(ToolDefinition{name, description, std::move(schema)});
  };
  // An empty property list still gives a closed object, so the only arguments that match are {}.
  add("project_info", kProjectInfo, object_schema({}));
  add("project_open", kProjectOpen, object_schema({{"name", schema("string")}}, {"name"}));
  add("prewarm_tiles", kPrewarmTiles, layer_id_argument());
  add("list_layers", kListLayers, object_schema({}));
  add("list_layer_files", kListLayerFiles, required_layer_id_argument());
  add("layer_bbox", kLayerBbox, required_layer_id_argument());
  // Each quantile is a fraction: 0.95 passes and 95 does not. The list itself may be left out, as
  // only `layerId` is required.
  add("layer_value_quantiles", kLayerValueQuantiles,
      object_schema(
          {{"layerId", layer_id()}, {"quantiles", array_of(within(0, 1, schema("number")))}},
          {"layerId"}));
  add("layer_columns", kLayerColumns, required_layer_id_argument());
  // `n` is optional; when sent, 1 and 1000 pass while 0 and 1001 do not.
  add("layer_sample_rows", kLayerSampleRows,
      object_schema({{"layerId", layer_id()}, {"n", within(1, 1000, schema("integer"))}},
                    {"layerId"}));
  add("layer_wind_geojson", kLayerWindGeojson, required_layer_id_argument());
  add("list_templates", kListTemplates, object_schema({}));
  add("list_algorithms", kListAlgorithms, object_schema({}));
  // `outputLayerName` may be absent or null, and an empty string also matches the schema.
  add("run_lateral_correction", kRunLateralCorrection,
      object_schema({{"sourceLayerId", layer_id()},
                     {"outputLayerName", nullable("string")},
                     {"skipInvalid", defaulting(true, schema("boolean"))}},
                    {"sourceLayerId"}));
  // The wind and boundary layers may be left out or sent as null. The lower bound does not get in
  // the way of null, because `minimum` constrains numbers only.
  add("run_leak_detection", kRunLeakDetection,
      object_schema({{"sourceLayerId", layer_id()},
                     {"windLayerId", at_least(1, nullable("integer"))},
                     {"boundaryLayerId", at_least(1, nullable("integer"))},
                     {"overrides", leak_overrides()}},
                    {"sourceLayerId"}));
  // Unlike in run_leak_detection, the wind layer is required here and null is refused.
  add("run_plume_q", kRunPlumeQ,
      object_schema({{"sourceLayerId", layer_id()},
                     {"windLayerId", layer_id()},
                     {"plumeLayerId", layer_id()},
                     {"overrides", plume_overrides()}},
                    {"sourceLayerId", "windLayerId", "plumeLayerId"}));
  // `overrides` may be left out, but unlike the output name it may not be null, since its type is
  // object alone.
  add("run_track_segmentation", kRunTrackSegmentation,
      object_schema({{"sourceLayerId", layer_id()},
                     {"outputLayerName", nullable("string")},
                     {"overrides", track_segmentation_overrides()}},
                    {"sourceLayerId"}));
  return tools;
}

json::Array tools_list() {
  json::Array out;
  // The range-for keeps the returned vector alive for the whole loop. The reference is non-const
  // so that each schema can be moved out instead of copied.
  for (auto& tool : tool_definitions()) {
    Value entry = Value::object();
    // The text is copied into a string, so the JSON owns it independently of the definition.
    entry["description"] = std::string(tool.description);
    entry["inputSchema"] = std::move(tool.input_schema);
    entry["name"] = std::string(tool.name);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace korv
