// list_templates and list_algorithms: what the program can ingest and run,
// without a project.

#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/tools/tools.hpp"
#include "ingest/template_listing.hpp"

namespace korv::tools {
namespace {

// Two listings are answered without an open project. list_templates joins the built-in templates
// with those in the user's folder under the app data directory, and list_algorithms copies a
// constant table into JSON. Nothing is cached here: each call builds a new array, in the order of
// its sources.
std::string_view kind_text(LayerKindHint kind) {
  switch (kind) {
    case LayerKindHint::Sensor: return "sensor";
    case LayerKindHint::Wind: return "wind";
    case LayerKindHint::Boundaries: return "boundaries";
  }
  // Reached only by a value outside the three named hints. The switch has no default, so a
  // compiler that checks enum switches can point out a hint added later.
  return "sensor";
}

// `pass` names the listing that found the template: "bundled" or "user".
json::Value template_entry(const Template& entry, std::string_view pass) {
  json::Value object = json::Value::object();
  object["layerKind"] = std::string(kind_text(entry.layer_kind));
  object["name"] = entry.name;
  // A template without a primary value keeps the key, as null.
  object["primaryValue"] = entry.primary_value ? json::Value(*entry.primary_value) : json::Value();
  object["source"] = std::string(as_str(entry.source));
  // "source" is read from the template itself, "sourceHint" from the listing pass that found it.
  object["sourceHint"] = std::string(pass);
  return object;
}

// Entries are filled by position and all four fields have the same type, so swapping two fields
// here, or two texts in an entry, still compiles. The views point at string literals, which live
// as long as the program.
struct Algorithm {
  std::string_view name;
  std::string_view tool;
  std::string_view output_layer_kind;  // empty: none
  std::string_view description;
};

// The table order is the order of the answer. `tool` is the name a client calls next, and
// call_tool matches names exactly, so it must be spelled as that tool is. The descriptions are
// sent to clients word for word, so an edit here changes what they read.
constexpr Algorithm kAlgorithms[] = {
    {"lateral_correction", "run_lateral_correction", "sensor",
     "Rewrite each row's lat/lon in a SENSOR layer to the ground footprint of a nadir-mounted laser under that "
     "row's pitch / roll / heading. Errors on any row missing pitch, roll, heading, or altitude (AGL meters). "
     "Pass `outputLayerName` to override the default `<source>_corrected`."},
    {"leak_detection", "run_leak_detection", "sensor",
     "Six-step \u00a711 pipeline: threshold \u2192 DBSCAN \u2192 wind-position weighting \u2192 weighted centroid "
     "\u2192 secondary-cloud removal \u2192 sector clip. Creates a new SENSOR layer with one row per detected "
     "cluster. Pass `outputLayerName` to choose the destination name; otherwise defaults to "
     "`<source>_leaks_<threshold>`."},
    {"track_segmentation", "run_track_segmentation", "sensor",
     "Detect lawnmower-style survey patterns in a SENSOR layer and emit a new SENSOR layer where each row carries "
     "`patternId` / `scanLineId` / `segmentId` in `extras_json`. Unclassified points are kept with null ids. Pass "
     "`outputLayerName` to choose the destination name; otherwise defaults to `<source>_tracks`."},
    {"plume_q", "run_plume_q", "",
     "Estimate Q (kg/hr) for every plume shape in a layer by auto-generating N flux planes perpendicular to wind "
     "across each polygon's downwind extent, integrating each chord, and taking the median. Persists the "
     "per-shape Q onto each shape and returns one entry per shape; no new layer is created."},
};

}  // namespace

ToolOutcome list_templates(const json::Value&, const ToolContext& context) {
  auto bundled = builtin_templates();
  // A failure of the bundled templates ends the call, unlike one in the user's folder.
  if (!bundled) return std::unexpected(ToolError::app_failed("bundled templates: " + bundled.error().display()));
  json::Value list = json::Value::array();
  // Bundled entries come first and nothing is merged: a user template with the name of a bundled
  // one gives a second entry, told apart by its "sourceHint".
  for (const Template& entry : *bundled) list.push_back(template_entry(entry, "bundled"));
  // One faulty file fails the folder's listing; the built-in ones still answer.
  auto user = load_user_templates(context.state.app_data_dir / "templates");
  if (user) {
    for (const Template& entry : *user) list.push_back(template_entry(entry, "user"));
  }
  return list;
}

ToolOutcome list_algorithms(const json::Value&, const ToolContext&) {
  json::Value list = json::Value::array();
  for (const Algorithm& algorithm : kAlgorithms) {
    json::Value object = json::Value::object();
    object["description"] = std::string(algorithm.description);
    object["name"] = std::string(algorithm.name);
    // An empty kind becomes null: "plume_q" answers null here, the other three "sensor".
    object["outputLayerKind"] =
        algorithm.output_layer_kind.empty() ? json::Value() : json::Value(std::string(algorithm.output_layer_kind));
    object["tool"] = std::string(algorithm.tool);
    list.push_back(std::move(object));
  }
  return list;
}

}  // namespace korv::tools
