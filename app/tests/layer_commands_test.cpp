/*
 * Drives the layer commands with JSON arguments and compares the replies character for character.
 * Each test works on a project in a temporary directory: rows are seeded straight into the store
 * under the project lock, a command is invoked by name, and the reply or the stored state is
 * compared. Layers are numbered from 1 in creation order, and the argument texts spell those
 * numbers out, so the order of the seeding calls matters. Case lists run top to bottom on one
 * store, so a case may rely on what earlier ones changed. The last test bypasses the blocking
 * helper and hands requests to the bus itself, to observe threads and order.
 */
#include "app/commands/layers/layer_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/bus_fixture.hpp"
#include "core/config.hpp"
#include "core/json_write.hpp"
#include "core/layer_summary.hpp"
#include "core/tests/sensor_point_testing.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"
#include "storage/project_store.hpp"
#include "storage/store_clock.hpp"
#include "storage/wind_samples.hpp"

namespace korv::testing {
namespace {

const std::string kNullReply = R"({"ok":true,"value":null})";

// The kind is pasted in as it stands, while the message goes through append_string, which adds its
// quotes and escapes. That is why no quote is opened after "message":.
std::string error_reply(std::string_view kind, std::string_view message) {
  std::string out = R"({"ok":false,"error":{"kind":")" + std::string(kind) + R"(","message":)";
  json::append_string(out, message);
  return out + "}}";
}

// The value must already be valid JSON; nothing is quoted or escaped here.
std::string value_reply(std::string_view value_json) {
  return R"({"ok":true,"value":)" + std::string(value_json) + "}";
}

// For commands whose value is a JSON string. GeoJSON replies are of this sort: the document
// travels as escaped text inside the reply, not as a nested object.
std::string string_reply(std::string_view text) {
  std::string out = R"({"ok":true,"value":)";
  json::append_string(out, text);
  return out + "}";
}

struct Case {
  std::string command;
  std::string args;
  // The complete reply, so key order, number format and spacing all count.
  std::string reply;
};

class LayerCommands : public BusFixture {
 protected:
  // Throws when the store cannot be opened, which fails the test at once. The ASSERT only leaves
  // this helper, so the calling test would go on without an active project.
  void open_project() {
    auto store = ProjectStore::open(project.path());
    if (!store) throw std::runtime_error(store.error().display());
    ASSERT_TRUE(set_active_project(*state, ActiveProject{project.path(), std::move(*store)}));
  }

  // The open store for seeding, under the project lock.
  template <class Work>
  auto seed(Work&& work) {
    // This local hides the TempDir member of the same name. It holds the lock until work returns,
    // so work must not invoke a command, whose body would wait for that lock.
    auto project = lock_open_project(*state);
    if (!project) throw std::runtime_error("no project");
    return work(project->store());
  }

  // Returns the id the store assigned; a refused name throws rather than failing an expectation.
  LayerId make_layer(std::string_view name, LayerKind kind = LayerKind::Sensor) {
    return seed([&](const ProjectStore& store) {
      auto id = store.create_layer(name, kind);
      if (!id) throw std::runtime_error(id.error().display());
      return *id;
    });
  }

  // Writes one source file with all its rows in a single begin, push, commit sequence. Calling it
  // again for the same layer adds a further file, and the tests that do so pass a different path
  // each time.
  template <class Row>
  void write_rows(LayerId layer, LayerKind kind, const std::vector<Row>& rows,
                  std::optional<std::string_view> template_id = std::nullopt,
                  std::string_view path = "/data/a.csv") {
    seed([&](const ProjectStore& store) {
      // filename() works on the text alone, so "/data/a.csv" gives the display name "a.csv"
      // without such a file on disk.
      const std::string name = std::filesystem::path(path).filename().string();
      NewSourceFile file{path, name, layer, template_id, std::nullopt};
      auto write = SourceFileWrite::begin(store, file, kind);
      if (!write) throw std::runtime_error(write.error().display());
      for (const Row& row : rows) {
        if (!write->sink().push_row(row)) throw std::runtime_error("push");
      }
      // commit is called on an rvalue: the write is used up and takes no more rows afterwards.
      if (!std::move(*write).commit()) throw std::runtime_error("commit");
      return 0;
    });
  }

  // Reads the raw style text from the store, past the commands. An absent style comes back as the
  // upper-case word NULL, which cannot be mistaken for a JSON null.
  std::string style_of(LayerId layer) {
    return seed([&](const ProjectStore& store) {
      auto row = store.get_layer(layer);
      if (!row) throw std::runtime_error(row.error().display());
      return row->style_json.value_or("NULL");
    });
  }

  // Uses EXPECT, so a mismatch does not stop the list. One failed case can therefore make later
  // ones fail too, and the first reported failure is the one to look at.
  void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases)
      EXPECT_EQ(invoke(c.command, c.args), c.reply) << c.command << " " << c.args;
  }

  TempDir project;
};

// The tail of a new layer's summary, from after rowCount to the closing brace. Unset keys are
// written as null, not left out. boundaryHasText is null even for a newly created boundaries
// layer, whereas the list answers false for an empty one.
const std::string kNullStyleKeys =
    R"("arrowColorIdx":null,"sensorStrokeColor":null,"sensorStrokeWidth":null,)"
    R"("sensorFillEnabled":null,"sensorRadiusMode":null,"sensorRadiusMeters":null,)"
    R"("sensorType":null,"sensorModel":null,"boundaryFillEnabled":null,)"
    R"("boundaryLineWidth":null,"boundaryColorIdx":null,"annotationVisible":null,)"
    R"("boundaryHasText":null})";

// Names are unique within one kind only: "Survey A" exists as sensor and as boundaries, and the
// second sensor one is refused. The refusal uses up no id, since "Survey B" still gets 3. Create
// and rename word the conflict differently. An unknown kind fails while the arguments are read, so
// its error is a plain string without a kind.
TEST_F(LayerCommands, CreateAndRenameAnswerTheStoreTexts) {
  open_project();
  expect_cases({
      {"layer_create", R"({"name":"Survey A","kind":"sensor"})",
       value_reply(R"({"id":1,"name":"Survey A","kind":"sensor","visible":true,"rowCount":0,)" +
                   kNullStyleKeys)},
      {"layer_create", R"({"name":"Survey A","kind":"boundaries"})",
       value_reply(R"({"id":2,"name":"Survey A","kind":"boundaries","visible":true,"rowCount":0,)" +
                   kNullStyleKeys)},
      {"layer_create", R"({"name":"Survey A","kind":"sensor"})",
       error_reply("Core", "core: layer name conflict for kind Sensor: Survey A")},
      {"layer_create", R"({"name":"Survey B","kind":"sensor"})",
       value_reply(R"({"id":3,"name":"Survey B","kind":"sensor","visible":true,"rowCount":0,)" +
                   kNullStyleKeys)},
      {"layer_rename", R"({"layerId":3,"name":"Survey A"})",
       error_reply("Core", "core: invalid input: layer name conflict: Survey A")},
      {"layer_rename", R"({"layerId":99,"name":"X"})",
       error_reply("Core", "core: layer not found: LayerId(99)")},
      {"layer_rename", R"({"layerId":3,"name":"  C  "})", kNullReply},
      {"layer_set_visibility", R"({"layerId":3,"visible":false})", kNullReply},
      {"layer_set_visibility", R"({"layerId":99,"visible":false})",
       error_reply("Core", "core: layer not found: LayerId(99)")},
      {"layer_create", R"({"name":"X","kind":"Sensor"})",
       R"({"ok":false,"error":"invalid args `kind` for command `layer_create`: unknown variant `Sensor`, )"
       R"(expected one of `sensor`, `wind`, `boundaries`, `plumes`, `leaks`"})"},
  });
  // The fragment spans neighbouring keys, so one search shows that the rename kept the surrounding
  // blanks and that the visibility change reached the same layer.
  const std::string listed = invoke("layer_list", "{}");
  EXPECT_NE(listed.find(R"("name":"  C  ","kind":"sensor","visible":false)"), std::string::npos)
      << listed;
}

TEST_F(LayerCommands, ListFillsSensorModelAndBoundaryText) {
  open_project();
  EXPECT_EQ(invoke("layer_list", "{}"), value_reply("[]"));
  // Null, empty and blank names hold no text, and blank includes the Unicode spaces U+00A0, U+3000
  // and U+0085. U+200B, the zero-width space, does not have the White_Space property and so counts
  // as text.
  const struct {
    std::vector<std::optional<std::string>> names;
    bool has_text;
  } boundary_cases[] = {
      {{}, false},
      {{std::nullopt, "", "  "}, false},
      {{"\u00a0\u3000"}, false},
      {{"\u0085", "\t\r\n"}, false},
      {{std::nullopt, " a "}, true},
      {{"\u200b"}, true},
  };
  std::vector<LayerId> boundaries;
  for (const auto& c : boundary_cases) {
    const LayerId layer =
        make_layer("b" + std::to_string(boundaries.size()), LayerKind::Boundaries);
    std::vector<BoundaryFeature> features;
    for (const auto& name : c.names) {
      features.push_back(BoundaryFeature{{std::byte{1}}, name, 1.0, 2.0, 3.0, 4.0});
    }
    // The first case has no names, so its layer gets no source file at all and must still answer
    // false with a row count of 0.
    if (!features.empty()) write_rows(layer, LayerKind::Boundaries, features);
    boundaries.push_back(layer);
  }
  const LayerId models = make_layer("models");
  // The model comes from the first file whose template id is not null: the first file here has
  // none, so the second one's id is expected.
  write_rows(models, LayerKind::Sensor, std::vector{sensor_point(1, 2)}, std::nullopt, "/d/1.csv");
  write_rows(models, LayerKind::Sensor, std::vector{sensor_point(1, 2)}, "falcon-plus", "/d/2.csv");
  const LayerId empty_first = make_layer("empty first");
  // An empty template id is not a null one, so it wins over "later" and the model is the empty
  // string.
  write_rows(empty_first, LayerKind::Sensor, std::vector{sensor_point(1, 2)}, "", "/d/1.csv");
  write_rows(empty_first, LayerKind::Sensor, std::vector{sensor_point(1, 2)}, "later", "/d/2.csv");
  const LayerId leaks = make_layer("leaks", LayerKind::Leaks);
  // Leaks hold point rows like sensors, yet the template id must not show up as a sensor model for
  // them.
  write_rows(leaks, LayerKind::Leaks, std::vector{sensor_point(1, 2), sensor_point(3, 4)}, "tpl");

  auto listed = layer_list(*state);
  ASSERT_TRUE(listed.has_value());
  // Three more layers follow the boundaries: two of kind sensor and one of kind leaks. The count
  // is asserted because the indexing below relies on it and on the list being in creation order.
  ASSERT_EQ(listed->size(), boundaries.size() + 3);
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    const LayerSummary& summary = (*listed)[i];
    EXPECT_EQ(summary.boundary_has_text, boundary_cases[i].has_text) << i;
    EXPECT_EQ(summary.sensor_model, std::nullopt);
    EXPECT_EQ(summary.row_count, boundary_cases[i].names.size());
    // The names as the store reads them give the same answer.
    const auto features =
        seed([&](const ProjectStore& store) { return *store.read_boundaries(boundaries[i]); });
    bool named = false;
    for (const auto& feature : features)
      named = named || (feature.name && has_text_beyond_white_space(*feature.name));
    EXPECT_EQ(named, boundary_cases[i].has_text) << i;
  }
  const std::size_t sensors = boundaries.size();
  EXPECT_EQ((*listed)[sensors].sensor_model, "falcon-plus");
  EXPECT_EQ((*listed)[sensors].boundary_has_text, std::nullopt);
  EXPECT_EQ((*listed)[sensors + 1].sensor_model, "");
  EXPECT_EQ((*listed)[sensors + 2].row_count, 2u);
  EXPECT_EQ((*listed)[sensors + 2].sensor_model, std::nullopt);
  EXPECT_EQ((*listed)[sensors + 2].boundary_has_text, std::nullopt);
  // The command must answer exactly what serializing the direct call's result gives, so the field
  // checks above hold for the bus reply as well.
  EXPECT_EQ(invoke("layer_list", "{}"), value_reply(layer_summaries_json(*listed)));
}

TEST_F(LayerCommands, StyleSettersStoreOnlyTheirFields) {
  open_project();
  const LayerId sensor = make_layer("s");
  // Left open on purpose: each step's args go on with a comma and more keys, or close the object
  // with a brace.
  const std::string id = R"({"layerId":1)";
  // The steps form a chain on one layer. A setter replaces its whole group of fields and leaves
  // the others: style arguments of just "}" clear stroke colour and width but keep arrowColorIdx.
  // When the last field goes, the style becomes NULL instead of an empty object, and an annotation
  // visibility of false is stored as absence. A line width of 1e39 exceeds the single-precision
  // maximum of about 3.4e38 and is written as null. Keys keep a fixed order, whichever was set
  // first.
  const struct {
    std::string command;
    std::string args;  // after the layer id
    std::string stored;
  } steps[] = {
      {"layer_set_sensor_style", R"(,"strokeColor":"#d72020","strokeWidth":3})",
       R"({"sensorStrokeColor":"#d72020","sensorStrokeWidth":3.0})"},
      {"layer_set_arrow_color", R"(,"colorIdx":2})",
       R"({"arrowColorIdx":2,"sensorStrokeColor":"#d72020","sensorStrokeWidth":3.0})"},
      {"layer_set_sensor_style", "}", R"({"arrowColorIdx":2})"},
      {"layer_set_arrow_color", R"(,"colorIdx":null})", "NULL"},
      {"layer_set_annotation_visible", R"(,"visible":true})", R"({"annotationVisible":true})"},
      {"layer_set_annotation_visible", R"(,"visible":false})", "NULL"},
      {"layer_set_boundary_style", R"(,"fillEnabled":true,"lineWidth":0.1,"colorIdx":10})",
       R"({"boundaryFillEnabled":true,"boundaryLineWidth":0.1,"boundaryColorIdx":10})"},
      {"layer_set_sensor_type", R"(,"sensorType":"sniffer"})",
       R"({"boundaryFillEnabled":true,"boundaryLineWidth":0.1,"boundaryColorIdx":10,"sensorType":"sniffer"})"},
      {"layer_set_boundary_style", R"(,"lineWidth":1e39})",
       R"({"boundaryLineWidth":null,"sensorType":"sniffer"})"},
      // The null width read back is absent, so nothing is left.
      {"layer_set_sensor_type", R"(,"sensorType":null})", "NULL"},
      {"layer_set_sensor_style", R"(,"fillEnabled":false,"radiusMode":"meters","radiusMeters":30})",
       R"({"sensorFillEnabled":false,"sensorRadiusMode":"meters","sensorRadiusMeters":30.0})"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(invoke(step.command, id + step.args), kNullReply) << step.command << step.args;
    EXPECT_EQ(style_of(sensor), step.stored) << step.command << step.args;
  }
  // A damaged text is replaced by what the setter writes.
  seed([&](const ProjectStore& store) {
    return store.set_layer_style(sensor, "{\"arrowColorIdx\":");
  });
  EXPECT_EQ(invoke("layer_set_arrow_color", R"({"layerId":1,"colorIdx":3})"), kNullReply);
  EXPECT_EQ(style_of(sensor), R"({"arrowColorIdx":3})");

  const std::string bad_type = error_reply(
      "Internal", "internal: invalid sensor type 'TDLAS' (expected 'tdlas' or 'sniffer')");
  // An invalid sensor type and an unknown layer are separate errors with different kinds. A
  // negative colour index never reaches the command body, because it fails while being read as
  // u32.
  expect_cases({
      {"layer_set_sensor_type", R"({"layerId":1,"sensorType":"TDLAS"})", bad_type},
      {"layer_set_sensor_type", R"({"layerId":99,"sensorType":"tdlas"})",
       error_reply("Core", "core: layer not found: LayerId(99)")},
      {"layer_set_arrow_color", R"({"layerId":1,"colorIdx":-1})",
       R"({"ok":false,"error":"invalid args `colorIdx` for command `layer_set_arrow_color`: )"
       R"(invalid value: integer `-1`, expected u32"})"},
  });
  // None of the refused calls may have touched the stored style.
  EXPECT_EQ(style_of(sensor), R"({"arrowColorIdx":3})");
  // With the project taken away, the invalid type is still the error reported, so that check comes
  // before the one for an open project.
  ASSERT_TRUE(take_active_project(*state));
  EXPECT_EQ(invoke("layer_set_sensor_type", R"({"layerId":1,"sensorType":"TDLAS"})"), bad_type);
}

TEST_F(LayerCommands, RangesAndTheirArgumentChecks) {
  open_project();
  const LayerId sensor = make_layer("s");
  // All three values are 5.0, while the altitudes are 12.5, none and 3.25. This gives a range
  // without width for one attribute and a gap in the other.
  write_rows(sensor, LayerKind::Sensor,
             std::vector{sensor_point(1, 2, 5.0, 12.5), sensor_point(1, 2, 5.0),
                         sensor_point(1, 2, 5.0, 3.25)});
  const LayerId wind = make_layer("w", LayerKind::Wind);
  const LayerId no_altitude = make_layer("n");
  // These points carry neither value nor altitude, only positions, so their ranges are null while
  // their bounding box is not.
  write_rows(no_altitude, LayerKind::Sensor,
             std::vector{sensor_point(50.5, 8.25), sensor_point(51, 9)});
  // The cases below name the layers by number, so the numbering is pinned first.
  ASSERT_EQ(sensor, LayerId{1});
  ASSERT_EQ(wind, LayerId{2});
  ASSERT_EQ(no_altitude, LayerId{3});
  auto quantiles = [](std::string_view list) {
    return R"({"layerId":1,"quantiles":)" + std::string(list) + "}";
  };
  const std::string range_text = "internal: quantiles must satisfy 0 <= lo < hi <= 1 (got ";
  // The order of checks shows in the replies: a wind layer answers null even for the pair [2,1],
  // so its kind is looked at before the quantiles. Equal bounds are refused, and -1e-7 is printed
  // in plain decimals. For [0,1] the values give 5 to 5, which is widened to 5 to 6; the altitudes
  // give 3.25 to 12.5, the row without one being left out.
  expect_cases({
      {"layer_value_quantiles", R"({"layerId":2,"quantiles":[2,1]})", kNullReply},
      {"layer_value_quantiles", quantiles("[0.2,0.2]"),
       error_reply("Internal", range_text + "0.2, 0.2)")},
      {"layer_value_quantiles", quantiles("[2,1]"), error_reply("Internal", range_text + "2, 1)")},
      {"layer_value_quantiles", quantiles("[-1e-7,0.5]"),
       error_reply("Internal", range_text + "-0.0000001, 0.5)")},
      {"layer_value_quantiles", quantiles("[0.5,1.5]"),
       error_reply("Internal", range_text + "0.5, 1.5)")},
      {"layer_value_quantiles", quantiles("[]"),
       error_reply("Internal", "internal: quantiles must be exactly two values")},
      {"layer_value_quantiles", quantiles("[0,0.5,1]"),
       error_reply("Internal", "internal: quantiles must be exactly two values")},
      {"layer_value_quantiles", quantiles("[0,1]"), value_reply(R"({"min":5.0,"max":6.0})")},
      {"layer_value_quantiles", R"({"layerId":1,"quantiles":[0,1],"attr":"altitude"})",
       value_reply(R"({"min":3.25,"max":12.5})")},
      {"layer_value_quantiles", R"({"layerId":3,"quantiles":[0,1]})", kNullReply},
      {"layer_value_quantiles", R"({"layerId":99})",
       error_reply("Core", "core: layer not found: LayerId(99)")},
      {"layer_value_quantiles", R"({"layerId":1,"attr":"speed"})",
       error_reply("Internal", "internal: unknown color attribute: speed")},
      {"sensor_alt_baseline", R"({"layerId":1})", value_reply(R"({"min":3.25,"max":12.5})")},
      {"sensor_alt_baseline", R"({"layerId":3})", kNullReply},
      {"sensor_alt_baseline", R"({"layerId":2})",
       error_reply("Internal",
                   "internal: sensor_alt_baseline: layer 2 is Wind, expected a point layer")},
      {"sensor_ts_range", R"({"layerId":1})", kNullReply},
      {"sensor_ts_range", R"({"layerId":2})",
       error_reply("Internal",
                   "internal: sensor_ts_range: layer 2 is Wind, expected a point layer")},
      {"layer_bbox", R"({"layerId":2})", kNullReply},
      {"layer_bbox", R"({"layerId":3})",
       value_reply(R"({"minLat":50.5,"maxLat":51.0,"minLon":8.25,"maxLon":9.0})")},
      {"layer_bbox", R"({"layerId":99})",
       error_reply("Core", "core: layer not found: LayerId(99)")},
  });
}

TEST_F(LayerCommands, QuantilesWithoutAPairUseTheConfiguredOneUnchecked) {
  open_project();
  const LayerId sensor = make_layer("s");
  std::vector<SensorPointRecord> points;
  // Eleven points with the values 0 to 10, so a value equals its rank and the expected results can
  // be read off directly.
  for (int i = 0; i <= 10; ++i) points.push_back(sensor_point(1, 2, i));
  write_rows(sensor, LayerKind::Sensor, points);
  // The defaults 0.05 and 0.95 of 0..10 pick the ranks 1 and 10 (halves away from zero).
  EXPECT_EQ(invoke("layer_value_quantiles", R"({"layerId":1})"),
            value_reply(R"({"min":1.0,"max":10.0})"));
  // The outer dereference opens the optional, the inner one the result of the read. The snapshot
  // is parsed and written back so that nothing but the two quantiles changes.
  const std::string snapshot =
      seed([](const ProjectStore& store) { return **store.get_meta("config_snapshot"); });
  auto config = AppConfig::from_json(snapshot);
  ASSERT_TRUE(config.has_value());
  // A pair like this is refused when passed as an argument, but is taken as it is from the
  // configuration. Rank 0.9 * 10 = 9 gives the minimum 9; rank 0.1 * 10 = 1 gives 1, which is not
  // above the minimum and is raised by one to 2.
  config->sensor_display.palette_min_quantile = 0.9;
  config->sensor_display.palette_max_quantile = 0.1;
  seed([&](const ProjectStore& store) {
    return store.set_meta("config_snapshot", *config->to_json());
  });
  // Reversed: the value at 0.9 is the minimum and the range is never empty.
  EXPECT_EQ(invoke("layer_value_quantiles", R"({"layerId":1})"),
            value_reply(R"({"min":9.0,"max":2.0})"));

  // An unparsable snapshot must surface as an error instead of falling back to the defaults.
  seed([](const ProjectStore& store) { return store.set_meta("config_snapshot", "{"); });
  const std::string damaged = invoke("layer_value_quantiles", R"({"layerId":1})");
  // Only the start is compared, leaving the details after "storage error: " open.
  EXPECT_TRUE(
      damaged.starts_with(R"({"ok":false,"error":{"kind":"Core","message":"core: storage error: )"))
      << damaged;
  EXPECT_TRUE(lock_active_project(*state).has_value());  // the lock was let go
}

TEST_F(LayerCommands, FilesAndViews) {
  open_project();
  const LayerId sensor = make_layer("s");
  const LayerId wind = make_layer("w", LayerKind::Wind);
  {
    // Fixes the store's clock for this block, so that the ingest time in the layer_files reply is
    // a known number. The write has to happen before the block ends.
    ScopedStoreClock clock([] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
    });
    write_rows(sensor, LayerKind::Sensor,
               std::vector{sensor_point(50.25, 8.5, 0.1), sensor_point(1, 2), sensor_point(1, 2)});
  }
  // layer_files answers an empty list for an unknown layer, where other commands report it as not
  // found. Attribute names are case-sensitive, so "Value" is unknown.
  expect_cases({
      {"layer_files", R"({"layerId":99})", value_reply("[]")},
      {"layer_files", R"({"layerId":1})",
       value_reply(
           R"([{"fileIdx":1,"sourcePath":"/data/a.csv","displayName":"a.csv","templateId":null,)"
           R"("rowCount":3,"ingestTsMs":1700000000000}])")},
      {"layer_wind_geojson", R"({"layerId":2})",
       string_reply(R"({"features":[],"type":"FeatureCollection"})")},
      {"layer_wind_geojson", R"({"layerId":1})",
       error_reply("Internal", "internal: layer_wind_geojson: layer 1 is Sensor, expected wind")},
      {"layer_sensor_points_geojson", R"({"layerId":2})",
       error_reply(
           "Internal",
           "internal: layer_sensor_points_geojson: layer 2 is Wind, expected a point layer")},
      {"layer_sensor_points_geojson", R"({"layerId":1,"attr":"Value"})",
       error_reply("Internal", "internal: unknown color attribute: Value")},
  });
  // A point without a value is still listed, with value null. Coordinates are in GeoJSON order,
  // longitude first, so sensor_point(1, 2) gives [2.0,1.0].
  const std::string unmeasured =
      R"({"geometry":{"coordinates":[2.0,1.0],"type":"Point"},)"
      R"("properties":{"lat":1.0,"lon":2.0,"value":null},"type":"Feature"})";
  // The value 0.1 passes through single precision and is then printed as a double, hence
  // 0.10000000149011612. The coordinates 50.25 and 8.5 are exact in binary and show no such
  // difference.
  EXPECT_EQ(invoke("layer_sensor_points_geojson", R"({"layerId":1})"),
            string_reply(R"({"features":[{"geometry":{"coordinates":[8.5,50.25],"type":"Point"},)"
                         R"("properties":{"lat":50.25,"lon":8.5,"value":0.10000000149011612},)"
                         R"("type":"Feature"},)" +
                         unmeasured + "," + unmeasured + R"(],"type":"FeatureCollection"})"));
  EXPECT_NE(layer_info_get(*state, sensor), nullptr);  // loaded and left in the cache
  (void)wind;

  // Without a record (a poisoned cache lock): the command's own empty text.
  layer_info_remove(*state, sensor);
  // The exception leaves the block while the guard is alive, and unwinding through it is what
  // poisons the lock. The throw must therefore stay inside the try, after the lock is taken.
  try {
    auto layers = state->layer_info.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  // The expected reply below is built from this same constant, so its length is checked
  // separately; otherwise an emptied constant would go unnoticed.
  EXPECT_EQ(kEmptyPointsGeojson.size(), 42u);
  EXPECT_EQ(invoke("layer_sensor_points_geojson", R"({"layerId":1})"),
            string_reply(kEmptyPointsGeojson));
  EXPECT_EQ(invoke("sensor_alt_baseline", R"({"layerId":1})"), kNullReply);
}

TEST_F(LayerCommands, WithoutAProjectEveryCommandSaysSo) {
  const std::string none = error_reply("NoActiveProject", "no project is currently open");
  // The arguments are all valid on purpose, because argument errors can come first. The last two
  // cases show this: an unknown colour attribute is reported even though no project is open.
  expect_cases({
      {"layer_list", "{}", none},
      {"layer_create", R"({"name":"a","kind":"wind"})", none},
      {"layer_rename", R"({"layerId":1,"name":"a"})", none},
      {"layer_set_visibility", R"({"layerId":1,"visible":true})", none},
      {"layer_set_annotation_visible", R"({"layerId":1,"visible":true})", none},
      {"layer_set_arrow_color", R"({"layerId":1,"colorIdx":1})", none},
      {"layer_set_sensor_style", R"({"layerId":1})", none},
      {"layer_set_boundary_style", R"({"layerId":1})", none},
      {"layer_set_sensor_type", R"({"layerId":1,"sensorType":"tdlas"})", none},
      {"layer_files", R"({"layerId":1})", none},
      {"layer_bbox", R"({"layerId":1})", none},
      {"sensor_ts_range", R"({"layerId":1})", none},
      {"sensor_alt_baseline", R"({"layerId":1})", none},
      {"layer_value_quantiles", R"({"layerId":1})", none},
      {"layer_wind_geojson", R"({"layerId":1})", none},
      {"layer_sensor_points_geojson", R"({"layerId":1})", none},
      {"layer_value_quantiles", R"({"layerId":1,"attr":"speed"})",
       error_reply("Internal", "internal: unknown color attribute: speed")},
      {"layer_sensor_points_geojson", R"({"layerId":1,"attr":"speed"})",
       error_reply("Internal", "internal: unknown color attribute: speed")},
  });
}

TEST_F(LayerCommands, BodiesRunOnTheCommandThreadInArrivalOrder) {
  open_project();
  const LayerId sensor = make_layer("s");
  std::vector<SensorPointRecord> points;
  // Enough points to make the first request slow. If the bodies ran side by side, the short rename
  // could overtake it and the order check would fail.
  for (int i = 0; i < 20000; ++i) points.push_back(sensor_point(50 + i * 1e-5, 8 + i * 1e-5, i));
  write_rows(sensor, LayerKind::Sensor, points);

  struct Answer {
    std::string name;
    std::thread::id thread;
    std::size_t bytes;
  };
  // Guards answers, which the responders fill on the command thread while the test thread polls
  // it.
  std::mutex mutex;
  std::vector<Answer> answers;
  auto request = [&](std::string name, std::string args) {
    // The name is captured by copy, since the parameter is gone once request returns. The mutex
    // and the list are captured by reference and must outlive the responders.
    return Request{name, Payload{JsonPayload{std::move(args)}}, Responder([&, name](Reply reply) {
                     std::lock_guard lock(mutex);
                     answers.push_back({name, std::this_thread::get_id(), reply.json.size()});
                   })};
  };
  {
    // Held here, so both bodies wait on the command thread while the calls return.
    auto held = lock_active_project(*state);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(bus->invoke_handler(request("layer_sensor_points_geojson", R"({"layerId":1})")));
    EXPECT_TRUE(bus->invoke_handler(request("layer_rename", R"({"layerId":1,"name":"renamed"})")));
    // Both calls have returned while the project lock is still held, so an empty list shows that
    // handing over a request does not wait for its answer. Leaving this block releases the lock
    // and lets the bodies run.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers.empty());
  }
  // Waits at most 500 * 10 ms, about five seconds. The mutex is let go before each sleep, or the
  // responders could not add their answers.
  for (int waited = 0; waited < 500; ++waited) {
    {
      std::lock_guard lock(mutex);
      if (answers.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].name, "layer_sensor_points_geojson");
  // At least 50 bytes per point, 1,000,000 in all, which neither an error nor an empty collection
  // could reach.
  EXPECT_GT(answers[0].bytes, 20000u * 50);
  EXPECT_EQ(answers[1].name, "layer_rename");
  // Differs from the test's own thread, and is the same for both answers: one command thread
  // serves the requests in turn.
  EXPECT_NE(answers[0].thread, std::this_thread::get_id());
  EXPECT_EQ(answers[0].thread, answers[1].thread);
}

}  // namespace
}  // namespace korv::testing
