// The assistant's tools run in process on an AppState over projects built
// here, their answers compared as exact JSON text.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/layers/layer_commands.hpp"
#include "app/commands/project/project_lifecycle.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/mcp/tools/call_tool.hpp"
#include "app/tests/tile_testing.hpp"
#include "storage/extras_codec.hpp"
#include "storage/sqlite.hpp"
#include "storage/wind_samples.hpp"

namespace korv {
namespace {

using testing::sensor_point;
using testing::TempDir;
using testing::write_file;

// "<answer JSON>", or the error kind and its text.
std::string outcome_text(const ToolOutcome& outcome) {
  if (outcome) return json::to_text(*outcome);
  // The kind's number indexes this array, so the names must stand in the order of the enum and a
  // new kind needs an entry here.
  static constexpr const char* kKinds[] = {"UnknownTool", "InvalidArguments", "Failed", "AppFailed"};
  return std::string(kKinds[static_cast<int>(outcome.error().kind)]) + ": " + outcome.error().text;
}

SensorPointRecord point_with_extras(double lat, double lon, double value, std::optional<std::string> extras) {
  SensorPointRecord point = sensor_point(lat, lon, value);
  point.extras = std::move(extras);
  return point;
}

WindSampleRecord wind_sample(double lat, double lon, double speed, double direction) {
  WindSampleRecord sample;
  sample.lat = lat;
  sample.lon = lon;
  sample.ts_ms = 1000;
  sample.speed_ms = speed;
  sample.direction_deg = direction;
  return sample;
}

// The report with every elapsedMs set to 0.
std::string without_times(const std::string& text) {
  // An error text is not a JSON object and comes back as it is, so a failed call shows up in the
  // comparison with its message.
  auto report = json::parse(text);
  if (!report || !report->is_object()) return text;
  (*report)["elapsedMs"] = 0;
  for (json::Value& entry : (*report)["perLayer"]) entry["elapsedMs"] = 0;
  return json::to_text(*report);
}

// Coordinates of boxes are exact in single precision, as the index keeps them.
// Layers 1 S (sensor, values 1-4 with extras {b,a}, {a,c}, "not json" and
// none), 2 W (wind), 3 L (leaks), 4 E (empty sensor), 5 B (boundaries), 6 P
// (plumes).
class ToolTest : public testing::TileProjectTest {
 protected:
  // Ids are handed out in order of creation and the tests write them as plain numbers, so a layer
  // added here must come after P. Even then the tests that expect the full list would change.
  ToolTest() {
    const LayerId s = layer("S");
    write_points(s, {point_with_extras(47.0, 8.0, 1.0, R"({"b":1,"a":2})"),
                     point_with_extras(47.001, 8.001, 2.0, R"({"a":1,"c":true})"),
                     point_with_extras(47.002, 8.002, 3.0, "not json"),
                     point_with_extras(47.003, 8.003, 4.0, std::nullopt)});
    const LayerId w = layer("W", LayerKind::Wind);
    write_rows(w, LayerKind::Wind, {wind_sample(46.5, 7.5, 3.0, 90.0), wind_sample(46.625, 7.25, 4.5, 180.0)});
    const LayerId l = layer("L", LayerKind::Leaks);
    write_points(l, {sensor_point(47.125, 8.125, 9.0), sensor_point(47.25, 8.25, 8.0)}, LayerKind::Leaks);
    layer("E");
    layer("B", LayerKind::Boundaries);
    layer("P", LayerKind::Plumes);
  }

  // Arguments that do not parse yield a text instead of a failed ASSERT, which needs a void
  // function; the comparison at the caller then fails and shows the text.
  std::string call(const std::string& name, std::string_view arguments_json = "null") {
    auto arguments = json::parse(arguments_json);
    if (!arguments) return "bad test JSON: " + arguments.error().display();
    return outcome_text(call_tool(name, std::move(*arguments), state, shell.get()));
  }

  struct Case {
    std::string tool;
    std::string arguments;
    std::string expected;
  };
  void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool + " " + c.arguments);
      EXPECT_EQ(call(c.tool, c.arguments), c.expected);
    }
  }

  void close_project() { ASSERT_TRUE(take_active_project(*state)); }

  std::size_t cached_tiles() { return state->tile_cache.lock()->size(); }
};

TEST_F(ToolTest, NamesMatchExactlyAndArgumentsDecodeThroughTheRecords) {
  // These two answers are checked before they serve as expected values below; otherwise two equal
  // error texts could pass as a match.
  const std::string bbox3 = call("layer_bbox", R"({"layerId":3})");
  ASSERT_EQ(bbox3, R"({"maxLat":47.25,"maxLon":8.25,"minLat":47.125,"minLon":8.125})");
  const std::string layers = call("list_layers");
  ASSERT_EQ(layers.front(), '[');
  // Tool names match exactly, with no folding of case or trimming. An argument record is read from
  // an object, where unknown keys are ignored and a repeated field is refused, or from an array by
  // position, whose length must fit: [1] is too short for layer_sample_rows although an object may
  // leave n out. 9223372036854775808 is 2^63, still an integer but one above the i64 range, so it
  // is an invalid value; 18446744073709551616 is 2^64, beyond u64, so it arrives as a floating
  // point number and is an invalid type.
  expect_cases({
      {"List_layers", "null", "UnknownTool: List_layers"},
      {"list_layers ", "null", "UnknownTool: list_layers "},
      {"Run_leak_detection", "{}", "UnknownTool: Run_leak_detection"},
      {"layer_bbox", R"({"layerId":3,"x":1})", bbox3},
      {"layer_bbox", "[3]", bbox3},
      {"layer_bbox", "[3,4]", "InvalidArguments: invalid length 2, expected fewer elements in array"},
      {"layer_bbox", "[]", "InvalidArguments: invalid length 0, expected struct LayerIdArg with 1 element"},
      {"layer_bbox", "{}", "InvalidArguments: missing field `layerId`"},
      {"layer_bbox", R"({"layerId":3.0})", "InvalidArguments: invalid type: floating point `3.0`, expected i64"},
      {"layer_bbox", R"({"layerId":9223372036854775808})",
       "InvalidArguments: invalid value: integer `9223372036854775808`, expected i64"},
      {"layer_bbox", R"({"layerId":3,"layerId":4})", "InvalidArguments: duplicate field `layerId`"},
      {"layer_bbox", "null", "InvalidArguments: invalid type: null, expected struct LayerIdArg"},
      {"layer_columns", R"("3")", "InvalidArguments: invalid type: string \"3\", expected struct LayerIdArg"},
      {"prewarm_tiles", "null", "InvalidArguments: invalid type: null, expected struct PrewarmArgs"},
      {"prewarm_tiles", "[]", "InvalidArguments: invalid length 0, expected struct PrewarmArgs with 1 element"},
      {"project_open", "{}", "InvalidArguments: missing field `name`"},
      {"project_open", R"({"name":5})", "InvalidArguments: invalid type: integer `5`, expected a string"},
      {"layer_sample_rows", R"({"layerId":1,"n":-1})", "InvalidArguments: invalid value: integer `-1`, expected u64"},
      {"layer_sample_rows", R"({"layerId":1,"n":1.5})",
       "InvalidArguments: invalid type: floating point `1.5`, expected u64"},
      {"layer_sample_rows", R"({"layerId":1,"n":18446744073709551616})",
       "InvalidArguments: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"layer_sample_rows", "[1]", "InvalidArguments: invalid length 1, expected struct SampleRowsArgs with 2 elements"},
      {"layer_value_quantiles", R"({"layerId":1,"quantiles":["a"]})",
       "InvalidArguments: invalid type: string \"a\", expected f64"},
      {"list_layers", "null", layers},
      {"list_layers", "5", layers},
      {"list_layers", R"({"a":1})", layers},
  });
  // Every point layer, as with no layerId at all.
  const std::string every = without_times(call("prewarm_tiles", "{}"));
  // The 26 characters end just after the layer count. S and L are the two counted: E has no rows,
  // and W, B and P are not point layers.
  EXPECT_EQ(every.substr(0, 26), R"({"elapsedMs":0,"layers":2,)");
  EXPECT_EQ(without_times(call("prewarm_tiles", "[null]")), every);
  EXPECT_EQ(without_times(call("prewarm_tiles", R"({"layerId":null})")), every);
}

TEST_F(ToolTest, WithoutAProjectEveryProjectToolFails) {
  close_project();
  const std::string no_project = "Failed: no project is currently open in the app";
  // An empty quantiles list is refused as an argument error even with no project open, so that
  // check comes before the project is looked for. project_info answers with nulls instead of
  // failing.
  expect_cases({
      {"list_layers", "null", no_project},
      {"list_layer_files", R"({"layerId":1})", no_project},
      {"layer_bbox", R"({"layerId":1})", no_project},
      {"layer_columns", R"({"layerId":1})", no_project},
      {"layer_value_quantiles", R"({"layerId":1})", no_project},
      {"layer_sample_rows", R"({"layerId":1})", no_project},
      {"layer_wind_geojson", R"({"layerId":2})", no_project},
      {"prewarm_tiles", "{}", no_project},
      {"project_info", "null", R"({"dir":null,"isOpen":false,"schemaVersion":null})"},
      {"layer_value_quantiles", R"({"layerId":2,"quantiles":[]})",
       "InvalidArguments: quantiles must be non-empty if provided"},
  });
  // Naming a layer turns the lack of a project into an empty report, while the same tool with {}
  // fails above.
  EXPECT_EQ(without_times(call("prewarm_tiles", R"({"layerId":1})")),
            R"({"elapsedMs":0,"layers":0,"perLayer":[],"tilesBuilt":0,"tilesFailed":0})");
  EXPECT_EQ(call("list_templates").front(), '[');
  EXPECT_EQ(call("list_algorithms").front(), '[');
}

TEST_F(ToolTest, InspectionToolsDescribeEachKindOfLayer) {
  // Sensor and leaks layers share these ten columns, even when empty; wind and boundaries layers
  // report none.
  const std::string ten =
      R"(["lat","lon","ts_ms","value","altitude","alt_ttf","pitch","roll","heading","ground_speed"])";
  // The extras are the union of the keys found in the rows: {b,a} and {a,c} give a, b, c in sorted
  // order, and the row holding "not json" is passed over without an error. An unknown layer is an
  // error for the box and the columns but an empty list for the files. A layer without rows has
  // the box null.
  expect_cases({
      {"list_layers", "null",
       R"([{"id":1,"kind":"sensor","name":"S","rowCount":4,"visible":true},)"
       R"({"id":2,"kind":"wind","name":"W","rowCount":2,"visible":true},)"
       R"({"id":3,"kind":"leaks","name":"L","rowCount":2,"visible":true},)"
       R"({"id":4,"kind":"sensor","name":"E","rowCount":0,"visible":true},)"
       R"({"id":5,"kind":"boundaries","name":"B","rowCount":0,"visible":true},)"
       R"({"id":6,"kind":"plumes","name":"P","rowCount":0,"visible":true}])"},
      {"list_layer_files", R"({"layerId":99})", "[]"},
      {"layer_bbox", R"({"layerId":99})", "AppFailed: core: layer not found: LayerId(99)"},
      {"layer_columns", R"({"layerId":99})", "AppFailed: core: layer not found: LayerId(99)"},
      {"layer_bbox", R"({"layerId":4})", "null"},
      {"layer_bbox", R"({"layerId":2})", R"({"maxLat":46.625,"maxLon":7.5,"minLat":46.5,"minLon":7.25})"},
      {"layer_columns", R"({"layerId":1})", R"({"extras":["a","b","c"],"firstClass":)" + ten + "}"},
      {"layer_columns", R"({"layerId":3})", R"({"extras":[],"firstClass":)" + ten + "}"},
      {"layer_columns", R"({"layerId":4})", R"({"extras":[],"firstClass":)" + ten + "}"},
      {"layer_columns", R"({"layerId":2})", R"({"extras":[],"firstClass":[]})"},
      {"layer_columns", R"({"layerId":5})", R"({"extras":[],"firstClass":[]})"},
  });
  auto files = json::parse(call("list_layer_files", R"({"layerId":1})"));
  ASSERT_TRUE(files && files->size() == 1) << call("list_layer_files", R"({"layerId":1})");
  json::Value& file = (*files)[0];
  // The ingest time differs from run to run, so its type is checked and the value is then set to 0
  // for the exact comparison.
  EXPECT_TRUE(file["ingestTsMs"].is_number_integer());
  file["ingestTsMs"] = 0;
  EXPECT_EQ(json::to_text(file),
            R"({"displayName":"a.csv","fileIdx":1,"ingestTsMs":0,"rowCount":4,"sourcePath":"a.csv","templateId":null})");

  close_project();
  TempDir bare;
  open_project(bare.path());
  EXPECT_EQ(call("list_layers"), "[]");
}

TEST_F(ToolTest, ColumnsLookOnlyAtTheFirstRowsOfTheBoxRead) {
  const LayerId late = layer("late extras");
  std::vector<SensorPointRecord> points;
  // The value i doubles as the row's idx, which the UPDATE below uses to find the row again. The i
  // % 7 spreads the points over seven longitudes.
  for (int i = 0; i < 300; ++i) points.push_back(sensor_point(47.0 + i * 1e-4, 8.0 + (i % 7) * 1e-4, i));
  write_points(late, points);
  // Extras go on the rows that the box read yields after its first 200
  // (value = idx), whatever order the index keeps them in.
  with_store([&](ProjectStore& store) {
    // The read order belongs to the index and need not follow idx, so the rows to change are
    // picked by their position in an actual read.
    const auto scanned = *store.read_sensor_points_in_bbox(late, **store.sensor_layer_bbox(late));
    const auto extras = *encode_extras(R"({"k":1})");
    auto locked = store.lock_connection();
    for (std::size_t position = 200; position < scanned.size(); ++position) {
      auto update = sqlite::Statement::prepare(locked->connection(),
                                               "UPDATE sensor_point SET extras_json = ? WHERE layer_id = ? AND idx = ?");
      ASSERT_TRUE(update && update->bind_blob(1, extras) && update->bind_int64(2, late.value) &&
                  update->bind_int64(3, static_cast<std::int64_t>(*scanned[position].value)) && update->step());
    }
  });
  // The premise is checked on a second read: changing the extras must not have changed the order,
  // so that positions 0 to 199 are bare and 200 to 299 carry k.
  const auto scanned = with_store([&](ProjectStore& store) {
    return *store.read_sensor_points_in_bbox(late, **store.sensor_layer_bbox(late));
  });
  for (std::size_t i = 0; i < scanned.size(); ++i) ASSERT_EQ(scanned[i].extras.has_value(), i >= 200) << i;
  // The first 12 characters end at the closing bracket of extras. Had the tool looked at a 201st
  // row, k would be in the list.
  EXPECT_EQ(call("layer_columns", "[" + std::to_string(late.value) + "]").substr(0, 12), R"({"extras":[])");
}

TEST_F(ToolTest, SamplingToolsReadValuesRowsAndWind) {
  const LayerId many = layer("many");
  std::vector<SensorPointRecord> points;
  for (int i = 0; i < 1500; ++i) points.push_back(sensor_point(46.0 + i * 1e-4, 7.0, i));
  write_points(many, points);
  const auto row_count = [&](std::string_view arguments) {
    auto rows = json::parse(call("layer_sample_rows", arguments));
    // 999999 cannot be confused with one of the counts expected below, so an error answer fails
    // the comparison.
    return rows && rows->is_array() ? rows->size() : std::size_t{999999};
  };
  const std::string m = std::to_string(many.value);
  // The sample size is held between 1 and 1000: 0 gives 1 row, and 5000 gives 1000 of the 1500.
  // Left out or null, it is 50.
  EXPECT_EQ(row_count(R"({"layerId":)" + m + R"(,"n":0})"), 1u);
  EXPECT_EQ(row_count(R"({"layerId":)" + m + R"(,"n":5000})"), 1000u);
  EXPECT_EQ(row_count(R"({"layerId":)" + m + "}"), 50u);
  EXPECT_EQ(row_count("[" + m + ",null]"), 50u);

  std::string window_geojson;
  {
    auto text = layer_wind_geojson(*state, LayerId{2});
    ASSERT_TRUE(text) << text.error().display();
    // The expected text comes from the command itself; parsing it and writing it again keeps
    // differences of formatting out of the comparison with the tool's answer.
    window_geojson = json::to_text(*json::parse(*text));
  }
  // For the values 1, 2, 3, 4 the quantile 0.5 gives 3.0, a value of the layer and not the mean
  // 2.5. Quantiles outside 0 to 1 land on the ends, 1.5 on 4.0 and -1 on 1.0, yet the answer
  // repeats them as asked. A sensor layer without rows keeps the full shape with nulls, whereas a
  // wind layer gives a bare null. Rows of boundaries and plumes layers are refused with a text
  // that names other tools.
  expect_cases({
      {"layer_value_quantiles", R"({"layerId":1})",
       R"({"max":4.0,"min":1.0,"quantiles":[0.05,0.5,0.95],"values":[1.0,3.0,4.0]})"},
      {"layer_value_quantiles", R"({"layerId":1,"quantiles":[1.5,-1]})",
       R"({"max":4.0,"min":1.0,"quantiles":[1.5,-1.0],"values":[4.0,1.0]})"},
      {"layer_value_quantiles", R"({"layerId":4})",
       R"({"max":null,"min":null,"quantiles":[0.05,0.5,0.95],"values":[null,null,null]})"},
      {"layer_value_quantiles", R"({"layerId":2})", "null"},
      {"layer_sample_rows", R"({"layerId":4})", "[]"},
      {"layer_sample_rows", R"({"layerId":2})",
       R"([{"directionDeg":90.0,"heightM":null,"lat":46.5,"lon":7.5,"speedMs":3.0,"tsMs":1000},)"
       R"({"directionDeg":180.0,"heightM":null,"lat":46.625,"lon":7.25,"speedMs":4.5,"tsMs":1000}])"},
      {"layer_sample_rows", R"({"layerId":5})",
       "AppFailed: internal: layer 5 is a boundaries layer; use list_layer_files or layer_bbox instead"},
      {"layer_sample_rows", R"({"layerId":6})",
       "AppFailed: internal: layer 6 is a plumes layer; use list_layer_files or layer_bbox instead"},
      {"layer_wind_geojson", R"({"layerId":2})", window_geojson},
      {"layer_wind_geojson", R"({"layerId":3})", "AppFailed: internal: layer 3 is not a wind layer (got Leaks)"},
      {"layer_wind_geojson", R"({"layerId":99})", "AppFailed: core: layer not found: LayerId(99)"},
  });
  EXPECT_NE(window_geojson.find("FeatureCollection"), std::string::npos);

  auto rows = json::parse(call("layer_sample_rows", R"({"layerId":1})"));
  ASSERT_TRUE(rows && rows->size() == 4);
  std::vector<std::string> extras;
  for (const json::Value& row : *rows) {
    EXPECT_EQ(json::to_text(row).substr(0, 30), R"({"altTtf":null,"altitude":null)");
    // Eleven keys: altTtf, altitude, extras, and the eight looked for in the first row below.
    EXPECT_EQ(row.size(), 11u);
    extras.push_back(json::to_text(row["extras"]));
  }
  // No row order is assumed, so the extras are sorted first. Two are null: the row without extras
  // and the one that held "not json". The stored {"b":1,"a":2} comes back with its keys sorted.
  std::sort(extras.begin(), extras.end());
  EXPECT_EQ(extras, (std::vector<std::string>{"null", "null", R"({"a":1,"c":true})", R"({"a":2,"b":1})"}));
  const std::string first = json::to_text((*rows)[0]);
  for (const char* key : {"groundSpeed", "heading", "lat", "lon", "pitch", "roll", "tsMs", "value"}) {
    EXPECT_NE(first.find(std::string("\"") + key + "\":"), std::string::npos) << key;
  }
}

TEST_F(ToolTest, ListingsNeedNoProject) {
  const std::string bundled = call("list_templates");
  auto listed = json::parse(bundled);
  ASSERT_TRUE(listed && listed->size() == 4) << bundled;
  for (const json::Value& entry : *listed) {
    EXPECT_EQ(entry["source"], "bundled");
    EXPECT_EQ(entry["sourceHint"], "bundled");
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"layerKind", "name", "primaryValue", "source", "sourceHint"}));
  }
  // A user copy of a built-in template comes as a fifth entry.
  const std::filesystem::path folder = app_data.path() / "templates";
  std::filesystem::create_directories(folder);
  const std::string built_in_name = (*listed)[0]["name"].get<std::string>();
  // The copy takes the name of a built-in template and still gets its own entry: the user's
  // template is appended, not put in its place.
  write_file(folder / "copy.yaml", "name: " + built_in_name +
                                       "\nfile-type: CSV\nmatch-regex: a\nfile-format: { has-header: true }\n"
                                       "data-mapping:\n  latitude: { header: a }\n  longitude: { header: b }\n");
  auto with_user = json::parse(call("list_templates"));
  ASSERT_TRUE(with_user && with_user->size() == 5) << call("list_templates");
  EXPECT_EQ((*with_user)[4]["source"], "user");
  EXPECT_EQ((*with_user)[4]["sourceHint"], "user");
  EXPECT_EQ((*with_user)[4]["name"], built_in_name);
  // One file that does not parse removes the user part as a whole: copy.yaml is still there, yet
  // the listing is the bundled one again.
  write_file(folder / "broken.yaml", "name: Broken\nfile-type: [\n");
  EXPECT_EQ(call("list_templates"), bundled);

  const std::string algorithms = call("list_algorithms");
  close_project();
  EXPECT_EQ(call("list_algorithms"), algorithms);
  auto parsed = json::parse(algorithms);
  ASSERT_TRUE(parsed && parsed->size() == 4);
  std::string names;
  for (const json::Value& entry : *parsed) {
    // Joining name, tool and kind tests the order as well. The kind goes in as JSON text because
    // plume_q has null there, which could not be read as a string.
    names += entry["name"].get<std::string>() + ":" + entry["tool"].get<std::string>() + ":" +
             json::to_text(entry["outputLayerKind"]) + " ";
  }
  EXPECT_EQ(names,
            "lateral_correction:run_lateral_correction:\"sensor\" leak_detection:run_leak_detection:\"sensor\" "
            "track_segmentation:run_track_segmentation:\"sensor\" plume_q:run_plume_q:null ");
  EXPECT_EQ((*parsed)[1]["description"],
            "Six-step \u00a711 pipeline: threshold \u2192 DBSCAN \u2192 wind-position weighting \u2192 weighted "
            "centroid \u2192 secondary-cloud removal \u2192 sector clip. Creates a new SENSOR layer with one row "
            "per detected cluster. Pass `outputLayerName` to choose the destination name; otherwise defaults to "
            "`<source>_leaks_<threshold>`.");
}

TEST_F(ToolTest, PrewarmCountsEachLayersTiles) {
  const LayerId one = layer("one point");
  write_points(one, {sensor_point(46.2, 6.1, 1.0)});
  const LayerId wide = layer("wide");
  write_points(wide, {sensor_point(45.0, 6.0, 1.0), sensor_point(45.6, 6.7, 2.0)});
  const std::string o = std::to_string(one.value);
  const std::string w = std::to_string(wide.value);
  const std::string one_report =
      R"({"elapsedMs":0,"layers":1,"perLayer":[{"elapsedMs":0,"layerId":)" + o +
      R"(,"tilesBuilt":6,"tilesFailed":0}],"tilesBuilt":6,"tilesFailed":0})";
  const std::string wide_report =
      R"({"elapsedMs":0,"layers":1,"perLayer":[{"elapsedMs":0,"layerId":)" + w +
      R"(,"tilesBuilt":256,"tilesFailed":0}],"tilesBuilt":256,"tilesFailed":0})";
  const std::string none = R"({"elapsedMs":0,"layers":0,"perLayer":[],"tilesBuilt":0,"tilesFailed":0})";
  struct Case {
    std::string arguments;
    std::string expected;
  };
  // Asking twice gives the same counts, so tiles already in the cache are still counted in
  // tilesBuilt. A wind layer, a layer without rows, a boundaries layer and an unknown id give the
  // empty report, not an error.
  const Case cases[] = {
      {"{\"layerId\":" + o + "}", one_report},
      {"{\"layerId\":" + o + "}", one_report},  // again, from the cache
      {"{\"layerId\":" + w + "}", wide_report},
      {"{\"layerId\":" + w + "}", wide_report},
      {R"({"layerId":2})", none},
      {R"({"layerId":4})", none},
      {R"({"layerId":5})", none},
      {R"({"layerId":99})", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(without_times(call("prewarm_tiles", c.arguments)), c.expected);
  }
  // The repeated calls added no entries: 262 and not 524. This has to come before the call without
  // a layerId, which warms S and L as well.
  EXPECT_EQ(cached_tiles(), 6u + 256u);

  // Every point layer with rows, in id order: S, L, one point, wide.
  auto all = json::parse(call("prewarm_tiles", "{}"));
  ASSERT_TRUE(all);
  std::string ids;
  for (const json::Value& entry : (*all)["perLayer"]) ids += entry["layerId"].dump() + " ";
  EXPECT_EQ(ids, "1 3 " + o + " " + w + " ");
}

TEST_F(ToolTest, AProjectSwappedDuringPrewarmKeepsNoTileOfTheOldOne) {
  // The other project's layer 1 lies where S does, with other values.
  TempDir other;
  // The first layer of the new project gets id 1 like S, and its points span the same corners, so
  // both projects use the same tile keys while their values, 100 and 200 against 1 to 4, differ.
  open_project(other.path());
  write_points(layer("S elsewhere"), {sensor_point(47.0, 8.0, 100.0), sensor_point(47.003, 8.003, 200.0)});
  open_project(project_dir.path());
  bool swapped = false;
  testing_hooks::set_render_pause([&](LayerId) {
    // The hook runs during the prewarm and switches projects on its first call; the flag keeps
    // later calls from opening the other project again.
    if (swapped) return;
    swapped = true;
    open_project(other.path());
  });
  const std::string report = call("prewarm_tiles", R"({"layerId":1})");
  // Cleared before the local variables it refers to go out of scope, and before the renders below.
  testing_hooks::set_render_pause({});
  // If the hook had not run, the rest would pass without testing a swap.
  ASSERT_TRUE(swapped);
  EXPECT_NE(report.find(R"("layers":1,)"), std::string::npos) << report;
  std::vector<std::pair<TileKey, TileBytes>> cached;
  {
    auto cache = state->tile_cache.lock();
    for (const TileKey& key : cache->order()) cached.emplace_back(key, *cache->lookup(key));
  }
  for (const auto& [key, bytes] : cached) {
    // With the other project now active, a fresh render gives its tile for the same key, and bytes
    // kept from the old project would show up as a difference. An empty cache satisfies the loop
    // too.
    auto now = render_tile(*state, key.layer, ColorAttribute::Value, key.z, key.x, key.y);
    ASSERT_TRUE(now) << now.error().display();
    EXPECT_EQ(now->bytes, bytes) << "a tile of the old project at z" << int(key.z);
  }
}

// The recent list, newest first: Site-A, site-b, Gone (deleted), Bare (no
// project.db).
class ProjectToolTest : public ToolTest {
 protected:
  ProjectToolTest() {
    for (const char* name : {"Site-A", "site-b"}) {
      // Failures throw because the ASSERT macros return from a void function and cannot be used in
      // a constructor.
      if (!ProjectStore::open(root.path() / name)) throw std::runtime_error("cannot create a project");
    }
    std::filesystem::create_directories(root.path() / "Gone");
    std::filesystem::create_directories(root.path() / "Bare");
    // Touched from oldest to newest, so Site-A ends at the head of the list.
    for (const char* name : {"Bare", "Gone", "site-b", "Site-A"}) {
      if (!touch_recent_project(app_data.path(), root.path() / name)) throw std::runtime_error("recent list");
    }
    // Gone is deleted after it has been listed, which leaves an entry whose folder no longer
    // exists.
    std::filesystem::remove(root.path() / "Gone");
  }

  std::string path_of(const char* name) { return canonical_project_path(root.path() / name); }

  std::string active_dir() {
    auto dir = active_project_dir(*state);
    return dir && *dir ? (*dir)->string() : "<none>";
  }

  // Writes the list directly, so it can hold paths that do not exist. lastOpenedMs is 1
  // throughout, which leaves the order of the vector as the only order.
  void write_recent(const std::vector<std::string>& paths) {
    std::string items;
    for (const std::string& path : paths) {
      if (!items.empty()) items += ",";
      items += R"({"path":)" + json::to_text(json::Value(path)) + R"(,"lastOpenedMs":1})";
    }
    write_file(app_data.path() / "recent.json", R"({"version":1,"items":[)" + items + "]}");
  }

  TempDir root;
};

TEST_F(ProjectToolTest, OpensARecentProjectByFolderName) {
  // A tile left from the earlier project; opening another one has to empty the cache, as checked
  // below.
  tile_cache_put(*state, TileKey{"value", LayerId{1}, 12, 1, 1}, TileBytes{1, 2});
  // The lower-case name finds Site-A, so the lookup by folder name ignores case.
  auto opened = json::parse(call("project_open", R"({"name":"site-a"})"));
  ASSERT_TRUE(opened && opened->is_object()) << call("project_info");
  EXPECT_EQ((*opened)["dir"], path_of("Site-A"));
  EXPECT_EQ((*opened)["schemaVersion"], 2);
  EXPECT_TRUE((*opened)["openMs"].is_number_unsigned());
  EXPECT_EQ(opened->size(), 3u);
  EXPECT_EQ(call("project_info"),
            R"({"dir":)" + json::to_text(json::Value(path_of("Site-A"))) + R"(,"isOpen":true,"schemaVersion":2})");
  EXPECT_EQ(cached_tiles(), 0u);
  EXPECT_TRUE(state->layer_info.lock()->empty());
  auto recent = project_recent(app_data.path());
  ASSERT_TRUE(recent && !recent->empty());
  EXPECT_EQ((*recent)[0].path, path_of("Site-A"));
  EXPECT_EQ(call("list_layers"), "[]") << "the tools work on the opened project";

  const auto events = shell->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "korv://project-changed");
  EXPECT_EQ(events.back().json, R"({"dir":)" + json::to_text(json::Value(path_of("Site-A"))) + "}");
}

TEST_F(ProjectToolTest, RefusesNamesThatOpenNothing) {
  const std::string before = active_dir();
  // Case is ignored but spaces are not trimmed, so "Site-B " finds nothing. The refusal quotes the
  // name with escapes and lists the known folders from newest to oldest. Gone and Bare are found
  // by name and fail later, on opening, which makes them AppFailed instead of Failed.
  expect_cases({
      {"project_open", R"({"name":"Site-B "})",
       R"(Failed: no recent project named "Site-B "; known projects: Site-A, site-b, Gone, Bare)"},
      {"project_open", R"({"name":"a\"b"})",
       R"(Failed: no recent project named "a\"b"; known projects: Site-A, site-b, Gone, Bare)"},
      {"project_open", R"({"name":"gone"})", "AppFailed: path is not a directory: " + path_of("Gone")},
      {"project_open", R"(["bare"])",
       "AppFailed: directory does not contain a project (no project.db): " + path_of("Bare")},
  });
  EXPECT_EQ(active_dir(), before);
  EXPECT_TRUE(shell->events().empty());

  struct Listing {
    std::vector<std::string> paths;
    std::string known;
  };
  // A path is listed under its last real component: /x/y/ gives y and /x/z/. gives z. The root and
  // /a/.., which leads back to it, have no name and are left out.
  const Listing listings[] = {
      {{}, "(none)"},
      {{"/", "/a/.."}, "(none)"},
      {{"/x/y/", "/x/z/.", "/", "/q/r"}, "y, z, r"},
  };
  for (const Listing& listing : listings) {
    write_recent(listing.paths);
    SCOPED_TRACE(listing.known);
    const std::string answer = call("project_open", R"({"name":"n"})");
    EXPECT_EQ(answer, "Failed: no recent project named \"n\"; known projects: " + listing.known);
  }
}

TEST_F(ProjectToolTest, TheMoreRecentOfTwoSameNamedFoldersOpens) {
  for (const char* parent : {"one", "two"}) {
    ASSERT_TRUE(ProjectStore::open(root.path() / parent / "X"));
    // The folder under "two" is touched last and so stands before the one under "one"; both match
    // "x" and the first in the list wins.
    ASSERT_TRUE(touch_recent_project(app_data.path(), root.path() / parent / "X"));
  }
  auto opened = json::parse(call("project_open", R"({"name":"x"})"));
  ASSERT_TRUE(opened && opened->is_object());
  EXPECT_EQ((*opened)["dir"], canonical_project_path(root.path() / "two" / "X"));
}

}  // namespace
}  // namespace korv
