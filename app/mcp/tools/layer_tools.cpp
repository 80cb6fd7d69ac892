// list_layers, list_layer_files, layer_bbox and layer_columns: read-only
// looks at the layers of the open project.

#include <set>
#include <string>
#include <string_view>

#include "app/mcp/tools/tools.hpp"
#include "core/layer_id_arg.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"

namespace korv::tools {
namespace {

// Four read-only tool bodies turn the open project's layer records into JSON. Two of them run a
// lambda under with_open_store, which hands it a const store; the two about a single layer use
// with_layer, which also decodes the arguments and finds the layer record. A failed store call
// ends the tool through tool_error, while a layer with nothing to show is an ordinary answer. The
// small builders above the tools fix the keys of each object, so a key with no value is written as
// null or as an empty array and not left out.
constexpr std::string_view kFirstClassColumns[] = {"lat",      "lon",  "ts_ms",   "value",
                                                   "altitude", "alt_ttf", "pitch", "roll",
                                                   "heading",  "ground_speed"};
// Rows of the box read whose extras keys are gathered.
constexpr std::size_t kColumnSampleRows = 200;

// The row count is no part of what is read from the record, so the caller counts it first. The
// cast relies on a count of zero or more: a negative one would wrap to a huge number.
json::Value layer_object(const LayerRecord& layer, std::int64_t row_count) {
  json::Value object = json::Value::object();
  object["id"] = layer.id.value;
  object["kind"] = std::string(as_str(layer.kind));
  object["name"] = layer.name;
  object["rowCount"] = static_cast<std::uint64_t>(row_count);
  object["visible"] = layer.visible;
  return object;
}

json::Value file_object(const SourceFileRecord& file) {
  json::Value object = json::Value::object();
  object["displayName"] = file.display_name;
  object["fileIdx"] = file.file_idx;
  object["ingestTsMs"] = file.ingest_ts_ms;
  object["rowCount"] = file.row_count;
  object["sourcePath"] = file.source_path;
  object["templateId"] = file.template_id ? json::Value(*file.template_id) : json::Value();
  return object;
}

// The set gives the extras in byte order and without duplicates, whatever order the rows had:
// "temp", "alt", "temp" come out as ["alt", "temp"]. Both arrays are created before they are
// filled, so an empty one is written as [] and the key stays.
json::Value columns_object(bool point_layer, const std::set<std::string>& extras) {
  json::Value object = json::Value::object();
  object["extras"] = json::Value::array();
  for (const std::string& key : extras) object["extras"].push_back(key);
  object["firstClass"] = json::Value::array();
  if (point_layer) {
    for (std::string_view name : kFirstClassColumns) object["firstClass"].push_back(std::string(name));
  }
  return object;
}

// The keys of the extras that read as exactly one JSON object; others are
// passed over.
void add_extras_keys(const std::string& extras, std::set<std::string>& keys) {
  // Only top-level keys are taken and values are ignored: {"a":{"b":1},"c":2} adds "a" and "c" but
  // not "b".
  auto parsed = json::parse(extras);
  if (!parsed || !parsed->is_object()) return;
  for (const auto& [key, value] : parsed->items()) keys.insert(key);
}

}  // namespace

ToolOutcome list_layers(const json::Value&, const ToolContext& context) {
  return with_open_store(context.state, [](const ProjectStore& store) -> ToolOutcome {
    auto layers = store.list_layers();
    if (!layers) return std::unexpected(tool_error(std::move(layers.error())));
    json::Value list = json::Value::array();
    for (const LayerRecord& layer : *layers) {
      // Rows are counted layer by layer, by kind. One failed count fails the whole listing, so a
      // caller gets no partial list.
      auto count = count_layer_rows_by_kind(store, layer.kind, layer.id);
      if (!count) return std::unexpected(tool_error(std::move(count.error())));
      list.push_back(layer_object(layer, *count));
    }
    return list;
  });
}

// Arguments are decoded before the store is asked for, so a malformed call is answered without
// touching the project. The id goes straight to list_source_files with no layer lookup first,
// unlike in layer_bbox.
ToolOutcome list_layer_files(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<LayerIdArg>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  return with_open_store(context.state, [&](const ProjectStore& store) -> ToolOutcome {
    auto files = store.list_source_files(args->layer_id);
    if (!files) return std::unexpected(tool_error(std::move(files.error())));
    json::Value list = json::Value::array();
    for (const SourceFileRecord& file : *files) list.push_back(file_object(file));
    return list;
  });
}

ToolOutcome layer_bbox(const json::Value& arguments, const ToolContext& context) {
  return with_layer<LayerIdArg>(arguments, context,
                                [](const ProjectStore& store, const LayerRecord& layer, const LayerIdArg&) -> ToolOutcome {
    auto box = layer_bbox_by_kind(store, layer.kind, layer.id);
    if (!box) return std::unexpected(tool_error(std::move(box.error())));
    // The result has two levels: the outer one is a failed read, the inner one a layer without a
    // box. The latter answers null, not an error.
    if (!*box) return json::Value();
    json::Value object = json::Value::object();
    object["maxLat"] = (*box)->max_lat;
    object["maxLon"] = (*box)->max_lon;
    object["minLat"] = (*box)->min_lat;
    object["minLon"] = (*box)->min_lon;
    return object;
  });
}

ToolOutcome layer_columns(const json::Value& arguments, const ToolContext& context) {
  return with_layer<LayerIdArg>(arguments, context,
                                [](const ProjectStore& store, const LayerRecord& layer, const LayerIdArg&) -> ToolOutcome {
    std::set<std::string> keys;
    // The first-class names belong to point layers alone; another kind answers with both lists
    // empty, and no rows are read.
    if (!is_point_layer(layer.kind)) return columns_object(false, keys);
    auto box = store.sensor_layer_bbox(layer.id);
    if (!box) return std::unexpected(tool_error(std::move(box.error())));
    // A point layer without a box has no rows to sample, yet it still lists its first-class names.
    if (!*box) return columns_object(true, keys);
    // Only the rows looked at are read: the first ones of the box read.
    auto points = store.read_sensor_points_in_bbox(layer.id, **box, kColumnSampleRows);
    if (!points) return std::unexpected(tool_error(std::move(points.error())));
    // The keys are gathered from a sample: one that occurs only in a row after the first 200 read
    // is not listed.
    for (const SensorPointRecord& point : *points) {
      if (point.extras) add_extras_keys(*point.extras, keys);
    }
    return columns_object(true, keys);
  });
}

}  // namespace korv::tools
