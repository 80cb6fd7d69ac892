/*
 * Runs the manual-mapping ingest and the wind ingest, mostly through the bus, and checks the
 * answer, the progress events, the stored records, the tile cache and what analytics received. The
 * helpers manual and wind build the request JSON, while ms_row and ms_file build tripod files for
 * a user template that add_ms_template has to write first. A manual ingest loads one file and may
 * save its mapping as a template afterwards. A wind ingest takes a list of files and either
 * commits them one by one or averages them into a single stored row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/ingest/ingest_manual.hpp"
#include "app/commands/ingest/ingest_wind.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "app/tests/ingest_testing.hpp"
#include "core/decode.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::failure;
using testing::json_quoted;
using testing::write_file;

constexpr std::string_view kPlus = "Pergam Falcon Plus (position CSV)";
// A user wind template whose times are whole milliseconds from 1970.
constexpr std::string_view kMsTemplate =
    "name: Ms tripod\nfile-type: CSV\nlayer-kind: wind\nmatch-regex: \"^ts,lat\"\n"
    "file-format:\n  has-header: true\n  separator: \",\"\n"
    "data-mapping:\n  latitude: { header: lat }\n  longitude: { header: lon }\n"
    "  date: { header: ts, format: \"yyyy-MM-dd HH:mm:ss.SSS\" }\n"
    "  wind-speed: { header: speed }\n  wind-direction: { header: dir }\n  wind-height: { header: h }\n";
constexpr std::string_view kMsHeader = "ts,lat,lon,speed,dir,h\n";

// "1970-01-01 00:00:01.000" for 1000; nullopt gives an empty cell.
std::string ms_row(std::optional<int> ms, double speed = 3, double direction = 90, std::string h = "",
                   double lat = 48, double lon = 11) {
  std::string ts;
  if (ms) {
    char text[40];
    // Minutes, seconds and milliseconds are split off by division: 61001 gives 00:01:01.001. The
    // hour is fixed at 00, so ms has to stay below 3600000.
    std::snprintf(text, sizeof text, "1970-01-01 00:%02d:%02d.%03d", *ms / 60000, *ms / 1000 % 60, *ms % 1000);
    ts = text;
  }
  return ts + "," + std::to_string(lat) + "," + std::to_string(lon) + "," + std::to_string(speed) + "," +
         std::to_string(direction) + "," + h + "\n";
}

std::string ms_file(std::size_t rows) {
  std::string text(kMsHeader);
  // The modulo keeps the times under 50 seconds however long the file is; row 50000 would start
  // again at 0.
  for (std::size_t i = 0; i < rows; ++i) text += ms_row(static_cast<int>(i % 50000));
  return text;
}

// state comes from IngestFixture and exists once the base constructor has run, so the analytics
// client is in place before a test body starts. state and the fixture share the one recorder,
// which lets a test read what the jobs sent.
class IngestJobs : public testing::IngestFixture {
 protected:
  IngestJobs() : analytics(std::make_shared<testing::RecordingAnalytics>()) {
    set_analytics_client(*state, analytics);
  }

  // Called by the tests that need it and not from the constructor: other tests assert that the
  // templates folder does not exist.
  void add_ms_template() {
    fs::create_directories(app_data / "templates");
    write_file(app_data / "templates" / "ms.yaml", kMsTemplate);
  }

  std::vector<WindSampleRecord> wind_samples(LayerId layer) {
    return *with_store([&](const ProjectStore& store) { return store.read_wind_samples(layer); });
  }
  // mapping and save are pasted in as raw JSON, so a template name has to bring its own quotes and
  // null means that nothing is saved; path and regex are quoted here. The whole request sits under
  // an args key, unlike the one wind builds.
  std::string manual(LayerId layer, const std::string& path, std::string_view mapping,
                     std::string_view regex = "", std::string_view save = "null") {
    return invoke("ingest_csv_manual", R"({"args":{"layerId":)" + std::to_string(layer.value) +
                                           R"(,"path":)" + json_quoted(path) + R"(,"mapping":)" +
                                           std::string(mapping) + R"(,"matchRegex":)" + json_quoted(regex) +
                                           R"(,"saveAsTemplate":)" + std::string(save) + "}}");
  }

  std::string wind(LayerId layer, const std::vector<std::string>& paths, std::string_view tmpl,
                   std::string_view options = R"({"averageSingle":false})") {
    std::string list = "[";
    for (const auto& path : paths) list += (list.size() > 1 ? "," : "") + json_quoted(path);
    return invoke("ingest_csv_wind", R"({"layerId":)" + std::to_string(layer.value) + R"(,"paths":)" + list +
                                         R"(],"templateName":)" + json_quoted(tmpl) + R"(,"options":)" +
                                         std::string(options) + "}");
  }

  // Kinds of the progress events and the done message, job ids left out.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& payload : shell->payloads()) {
      auto value = json::parse(payload);
      if (!value) continue;
      value->erase("jobId");
      out.push_back(json::to_text(*value));
    }
    return out;
  }
  std::vector<std::string> analytics_sent() { return analytics->sent(); }
  void clear_records() {
    shell->clear();
    analytics->clear();
  }
  // Cancels the job at its progress event of `current` (any, when 0).
  void cancel_at_progress(std::uint64_t current = 0) {
    // The handler stays installed until a test replaces it. The cancel runs inside the progress
    // event, so the job can notice it before its next row; an event sent for the last row leaves
    // no row to notice it on.
    shell->on_event = [this, current](std::string_view payload) {
      auto event = json::parse(payload);
      if ((*event)["kind"] == "progress" && (current == 0 || (*event)["current"] == current)) {
        (void)invoke("progress_cancel", R"({"jobId":")" + (*event)["jobId"].get<std::string>() + "\"}");
      }
    };
  }

  std::shared_ptr<testing::RecordingAnalytics> analytics;
};

// The failed manual jobs below end with this fixed text whatever went wrong; the reason stands in
// the command's answer. A failed wind job puts the reason itself into its done event.
const std::string kAborted = R"({"kind":"done","message":"operation aborted","success":false})";
const std::string kDoneOk = R"({"kind":"done","message":null,"success":true})";
constexpr std::string_view kLatLon = R"({"layerKind":"sensor","latitude":"Lat","longitude":"Lon"})";
constexpr std::string_view kLatLonCsv = "Lat,Lon,D,CH4\n48.1,11.1,2024-03-05,1\n48.2,11.2,2024-03-05,2\n"
                                        "48.3,11.3,2024-03-06,3\n";

// ---- Manual mapping ----

TEST_F(IngestJobs, ManualMainRoad) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  const std::string path = file("survey.csv", kLatLonCsv);
  EXPECT_EQ(manual(layer, path, kLatLon),
            R"({"ok":true,"value":{"layerId":1,"fileIdx":1,"rowCount":3,"warnings":[]}})");
  auto stored = source_files(layer);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].template_id, "Manual mapping");
  // The stored mapping spells out the fields the request left out as null.
  EXPECT_EQ(stored[0].column_mapping_json,
            R"({"layerKind":"sensor","latitude":"Lat","longitude":"Lon","date":null,"time":null,)"
            R"("altitude":null,"pitch":null,"roll":null,"heading":null,"groundSpeed":null,)"
            R"("windSpeed":null,"windDirection":null,"windHeight":null,"primaryValue":null})");
  EXPECT_EQ(analytics_sent(), std::vector<std::string>{R"(data uploaded {"sensor":"Manual mapping"})"});
  EXPECT_EQ(events().back(), kDoneOk);
  // Without a name to save under, not even the folder is created.
  EXPECT_FALSE(fs::exists(app_data / "templates"));

  // A second nameless ingest passes the layer's template check; a date is kept.
  const std::string dated = R"({"layerKind":"sensor","latitude":"Lat","longitude":"Lon",)"
                            R"("date":{"header":"D","format":"yyyy-MM-dd"},"primaryValue":"CH4"})";
  EXPECT_NE(manual(layer, path, dated).find(R"("fileIdx":2,"rowCount":3)"), std::string::npos);
  EXPECT_NE(source_files(layer).at(1).column_mapping_json->find(
                R"("date":{"header":"D","format":"yyyy-MM-dd"},"time":null)"),
            std::string::npos);

  // The prewarm always starts, and after the tiles were dropped.
  std::vector<std::string> timeline;
  const TileKey tile{"value", layer, 3, 1, 2};
  tile_cache_put(*state, tile, TileBytes{1});
  auto mapping = decode::from_json<ManualMapping>(kLatLon);
  auto result = ingest_csv_manual_job(shell, state, {layer, path, *mapping, "", std::nullopt},
                                      [&](const auto&, const auto&, LayerId warmed) {
                                        timeline.push_back("prewarm " + std::to_string(warmed.value) +
                                                           (tile_cache_get(*state, tile) ? " kept" : " dropped"));
                                      });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(timeline, std::vector<std::string>{"prewarm 1 dropped"});
}

TEST_F(IngestJobs, ManualIngestThroughTheBusPrewarmsTheLayersTiles) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  ASSERT_NE(manual(layer, file("survey.csv", kLatLonCsv), kLatLon).find(R"("ok":true)"), std::string::npos);
  // The prewarm works in the background after the answer, so the cache is polled: up to 100 tries
  // of 50 ms, about 5 s, ending at the first tile.
  for (int tries = 0; tries < 100 && cached_tiles() == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(cached_tiles(), 0u) << "the command's prewarm filled no tile";
}

TEST_F(IngestJobs, ManualSaveIsListedByTheNextMatch) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  const std::string path = file("survey.csv", kLatLonCsv);
  EXPECT_NE(manual(layer, path, kLatLon, "^Lat,Lon", R"x("Survey 2024/05 (B)")x").find(R"("warnings":[])"),
            std::string::npos);
  // Spaces, the slash and the parentheses become underscores in the file name, so " (B)" turns
  // into "__B_". The name itself is kept unchanged as the template id and in the match list.
  EXPECT_TRUE(fs::is_regular_file(app_data / "templates" / "Survey_2024_05__B_.yaml"));
  EXPECT_EQ(source_files(layer).at(0).template_id, "Survey 2024/05 (B)");
  const std::string matched = invoke("ingest_match", R"({"path":)" + json_quoted(path) + "}");
  EXPECT_NE(matched.find(R"x("Survey 2024/05 (B)")x"), std::string::npos) << matched;
  EXPECT_NE(matched.find(R"("source":"user")"), std::string::npos) << matched;
}

TEST_F(IngestJobs, ManualFailures) {
  const std::string path = file("survey.csv", kLatLonCsv);
  // The regex is refused before anything else, even without a project.
  const std::string regex = manual(LayerId{1}, path, kLatLon, "(");
  EXPECT_NE(regex.find(R"({"ok":false,"error":{"kind":"Format","message":"format: invalid regex in template 'Manual mapping': )"),
            std::string::npos)
      << regex;
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(manual(LayerId{1}, path, kLatLon), failure("NoActiveProject", "no project is currently open"));
  EXPECT_EQ(events().back(), kAborted);

  open_project();
  const LayerId sensor = create_layer(LayerKind::Sensor);
  const std::string wind_mapping =
      R"({"layerKind":"wind","latitude":"Lat","longitude":"Lon","windSpeed":"Lat","windDirection":"Lon"})";
  clear_records();
  EXPECT_EQ(manual(sensor, path, wind_mapping),
            failure("Internal", "internal: template 'Manual mapping' targets Wind layers but selected layer is Sensor"));
  EXPECT_EQ(events().back(), kAborted);

  // A stored file of template A ties the layer to another sensor, so a nameless mapping, which
  // counts as "Manual mapping", no longer fits.
  with_store([&](const ProjectStore& store) {
    auto other = SourceFileWrite::begin(store, {"a", "a", sensor, "A", std::nullopt}, LayerKind::Sensor);
    return std::move(*other).commit();
  });
  EXPECT_EQ(manual(sensor, path, kLatLon),
            failure("SensorMismatch", "this file comes from a different sensor ('Manual mapping') than the data "
                                      "already in the layer ('A'); load it into a separate layer"));

  // A cancel rolls back and saves nothing.
  const LayerId fresh = create_layer(LayerKind::Sensor);
  std::string big = "Lat,Lon\n";
  for (int i = 0; i < 3000; ++i) big += "48.1,11.1\n";
  cancel_at_progress();
  clear_records();
  EXPECT_EQ(manual(fresh, file("big.csv", big), kLatLon, "", R"("Saved")"), failure("Cancelled", "cancelled"));
  EXPECT_EQ(events().back(), kAborted);
  EXPECT_EQ(sensor_points(fresh), 0);
  EXPECT_TRUE(source_files(fresh).empty());
  // The name Saved was given, but the template is written after a complete ingest, so a cancelled
  // one leaves no folder.
  EXPECT_FALSE(fs::exists(app_data / "templates"));
  EXPECT_TRUE(analytics_sent().empty());
}

TEST_F(IngestJobs, ManualSaveFailuresAreWarningsAfterACompleteIngest) {
  open_project();
  const std::string path = file("survey.csv", kLatLonCsv);
  const std::string header_only = file("tripod.csv", "Lat,Lon\n");
  const std::string no_speed = R"({"layerKind":"wind","latitude":"Lat","longitude":"Lon"})";
  // A plain file under the folder's name makes saving fail with an io error. The other two cases
  // get their own messages instead, so the name and the template are checked before the disk is
  // touched.
  write_file(app_data / "templates", "not a folder");
  struct Case {
    const char* name;
    LayerKind kind;
    std::string path, mapping, save;
    std::uint32_t rows;
    std::string warning_start;
  };
  // In the wind case the mapping lacks speed and direction. The ingest of a file without rows goes
  // through, but a wind template needs both columns, so saving is what fails.
  const std::vector<Case> cases = {
      {"templates is a file", LayerKind::Sensor, path, std::string(kLatLon), R"("A")", 3,
       "template not saved: io: "},
      {"unloadable wind template", LayerKind::Wind, header_only, no_speed, R"("Tripod")", 0,
       "template not saved: template 'Tripod' is invalid: WIND layer template requires "
       "data-mapping.wind-speed and data-mapping.wind-direction"},
      {"empty name", LayerKind::Sensor, path, std::string(kLatLon), R"("")", 3,
       "template not saved: the template name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerId layer = create_layer(c.kind);
    const TileKey tile{"value", layer, 1, 0, 0};
    tile_cache_put(*state, tile, TileBytes{1});
    clear_records();
    auto answer = json::parse(manual(layer, c.path, c.mapping, "", c.save));
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["ok"], true) << json::to_text(*answer);
    EXPECT_EQ((*answer)["value"]["rowCount"], c.rows);
    ASSERT_EQ((*answer)["value"]["warnings"].size(), 1u);
    const std::string warning = (*answer)["value"]["warnings"][0].get<std::string>();
    EXPECT_TRUE(warning.starts_with(c.warning_start)) << warning;
    EXPECT_EQ(source_files(layer).at(0).row_count, c.rows);
    // The chosen name is stored with the file even though no template was saved under it,
    // including the empty name. Parsing c.save strips its JSON quotes.
    EXPECT_EQ(source_files(layer).at(0).template_id, json::parse(c.save)->get<std::string>());
    EXPECT_FALSE(tile_cache_get(*state, tile));
    if (c.kind == LayerKind::Sensor) {
      EXPECT_TRUE(layer_info_get(*state, layer)) << "cache refreshed";
    }
    EXPECT_EQ(events().back(), kDoneOk);
    EXPECT_EQ(analytics_sent().size(), 1u);
  }
  EXPECT_TRUE(fs::is_regular_file(app_data / "templates"));
}

// ---- Wind ----

TEST_F(IngestJobs, WindArgumentsAndEarlyFailures) {
  const std::string prefix = "invalid args `options` for command `ingest_csv_wind`: ";
  struct Case {
    const char* options;
    const char* message;
  };
  // Numbers are read strictly: 5.0 is refused as a float though it is whole, and
  // 9223372036854775808 is one more than the largest i64. Options may also come as an array of
  // five values in field order; with four the length is refused.
  const std::vector<Case> refusals = {
      {R"({})", "missing field `averageSingle`"},
      {R"({"averageSingle":null})", "invalid type: null, expected a boolean"},
      {R"({"averageSingle":true,"clipTsMinMs":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"averageSingle":true,"clipTsMinMs":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"averageSingle":true,"clipTsMaxMs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([null,null,true,null])", "invalid length 4, expected struct WindIngestOptions with 5 elements"},
      {R"({"averageSingle":true,"averageSingle":true})", "duplicate field `averageSingle`"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(wind(LayerId{1}, {"x.csv"}, "X", c.options),
              R"({"ok":false,"error":)" + json_quoted(prefix + c.message) + "}")
        << c.options;
  }
  // X names no template in either call, so the first answer shows that the empty list is checked
  // before the template lookup. Both come before the job starts, hence no events.
  EXPECT_EQ(wind(LayerId{1}, {}, "X"), failure("Internal", "internal: no files picked"));
  EXPECT_EQ(wind(LayerId{1}, {"x.csv"}, "X"), failure("Internal", "internal: unknown template: X"));
  EXPECT_TRUE(events().empty());

  open_project();
  const LayerId sensor = create_layer(LayerKind::Sensor);
  const LayerId wind_layer = create_layer(LayerKind::Wind);
  // x.csv was not created. Both mismatches of layer and template kind are answered without a
  // complaint about it, so they are found before the file matters.
  EXPECT_EQ(wind(sensor, {"x.csv"}, "E2 anemometer (tripod CSV)"),
            failure("Internal", "internal: ingest_csv_wind requires a WIND layer; got Sensor"));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0], R"x({"kind":"started","label":"Ingesting wind (1 files)","total":null})x");
  EXPECT_EQ(events()[1], R"({"kind":"done","message":"internal: ingest_csv_wind requires a WIND layer; got Sensor","success":false})");
  EXPECT_EQ(wind(wind_layer, {"x.csv"}, kPlus),
            failure("Internal", "internal: template 'Pergam Falcon Plus (position CSV)' targets Sensor layers "
                                "but selected layer is Wind"));
}

TEST_F(IngestJobs, WindClippingAndMoving) {
  add_ms_template();
  open_project();
  // Five rows around the bounds 1000 and 2000: one just outside on each side, one on each bound,
  // and one without a time.
  const std::string path = file("tripod.csv", std::string(kMsHeader) + ms_row(999) + ms_row(1000) +
                                                  ms_row(2000) + ms_row(2001) + ms_row(std::nullopt));
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> paths;
    std::uint32_t ingested, clipped;
  };
  // With both bounds, 1000 and 2000 stay while 999, 2001 and the undated row are clipped. A single
  // bound is enough to drop the undated row; without bounds it stays. In the last case no time is
  // both at least 2001 and at most 999, so the 5 rows of each pass give 10 clipped. Its options
  // use the array form: lower, upper, averaging, latitude, longitude.
  const std::vector<Case> cases = {
      {"bounds, inclusive", R"({"clipTsMinMs":1000,"clipTsMaxMs":2000,"averageSingle":false})", {path}, 2, 3},
      {"lower bound only", R"({"clipTsMinMs":1000,"averageSingle":false})", {path}, 3, 2},
      {"no bounds", R"({"averageSingle":false})", {path}, 5, 0},
      {"lower above upper, same path twice", R"([2001,999,false,null,null])", {path, path}, 0, 10},
  };
  std::vector<LayerId> layers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LayerId layer = layers.emplace_back(create_layer(LayerKind::Wind));
    EXPECT_EQ(wind(layer, c.paths, "Ms tripod", c.options),
              R"({"ok":true,"value":{"layerId":)" + std::to_string(layer.value) + R"(,"filesIngested":)" +
                  std::to_string(c.paths.size()) + R"(,"rowsIngested":)" + std::to_string(c.ingested) +
                  R"(,"rowsClippedOut":)" + std::to_string(c.clipped) + R"(,"averaged":false}})");
    // A file leaves its record even when all its rows were clipped, and a path given twice leaves
    // two.
    EXPECT_EQ(source_files(layer).size(), c.paths.size());
    EXPECT_EQ(wind_samples(layer).size(), c.ingested);
  }
  const LayerId unclipped = layers[2];
  EXPECT_FALSE(wind_samples(unclipped).back().ts_ms);
  EXPECT_EQ(wind_samples(unclipped).front().ts_ms, 999);

  const LayerId half = create_layer(LayerKind::Wind);
  // moveToLat without moveToLon changes nothing: the position is moved when both are given.
  ASSERT_NE(wind(half, {path}, "Ms tripod", R"({"averageSingle":false,"moveToLat":1.5})").find(R"("ok":true)"),
            std::string::npos);
  for (const auto& sample : wind_samples(half)) EXPECT_EQ(sample.lat, 48.0);
  const LayerId moved = create_layer(LayerKind::Wind);
  ASSERT_NE(wind(moved, {path}, "Ms tripod", R"({"averageSingle":false,"moveToLat":1.5,"moveToLon":-2})")
                .find(R"("ok":true)"),
            std::string::npos);
  for (const auto& sample : wind_samples(moved)) {
    EXPECT_EQ(sample.lat, 1.5);
    EXPECT_EQ(sample.lon, -2.0);
  }
}

TEST_F(IngestJobs, WindAveraging) {
  add_ms_template();
  open_project();
  const std::string first = file("tripod.csv", std::string(kMsHeader) + ms_row(1000, 3, 90, "10", 48, 11));
  const std::string second = file("b.csv", std::string(kMsHeader) + ms_row(1003, 1, 270, "", 50, 13));
  const std::string third = file("c.csv", std::string(kMsHeader));
  const LayerId layer = create_layer(LayerKind::Wind);
  // Speed and direction are averaged as vectors: 3 at 90 degrees and 1 at 270 oppose each other,
  // so the mean is (3 - 1) / 2 = 1 at 90. The time (1000 + 1003) / 2 = 1001.5 is cut to 1001,
  // latitude (48 + 50) / 2 gives 49, and the height 10 comes from the one row that has a height.
  EXPECT_EQ(wind(layer, {first, second, third}, "Ms tripod", R"({"averageSingle":true})"),
            R"({"ok":true,"value":{"layerId":1,"filesIngested":1,"rowsIngested":1,"rowsClippedOut":0,"averaged":true}})");
  auto samples = wind_samples(layer);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_DOUBLE_EQ(samples[0].speed_ms, 1.0);
  EXPECT_DOUBLE_EQ(samples[0].direction_deg, 90.0);
  EXPECT_EQ(samples[0].ts_ms, 1001);
  EXPECT_EQ(samples[0].height_m, 10.0);
  EXPECT_EQ(samples[0].lat, 49.0);
  auto stored = source_files(layer);
  ASSERT_EQ(stored.size(), 1u);
  // The label counts the files picked, including the empty third one, while filesIngested is 1
  // because one averaged record is stored. Its source path is that of the first file.
  EXPECT_EQ(stored[0].display_name, "averaged (3 files)");
  EXPECT_EQ(stored[0].source_path, first);
  EXPECT_EQ(stored[0].row_count, 1u);
  EXPECT_EQ(stored[0].template_id, "Ms tripod");
  EXPECT_EQ(progress_currents(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(events().front(), R"x({"kind":"started","label":"Ingesting wind (3 files, averaged)","total":null})x");

  ASSERT_NE(wind(layer, {first}, "Ms tripod", R"({"averageSingle":true,"moveToLat":7,"moveToLon":8})")
                .find(R"("ok":true)"),
            std::string::npos);
  EXPECT_EQ(source_files(layer).at(1).display_name, "averaged (tripod.csv)");
  EXPECT_EQ(wind_samples(layer).at(1).lat, 7.0);
  EXPECT_EQ(wind_samples(layer).at(1).lon, 8.0);
  EXPECT_FALSE(wind_samples(layer).at(1).rose);

  const std::string bad = file("bad.csv", std::string(kMsHeader) + ms_row(1) + "1970-01-01 00:00:00.002,48,11,x,90,\n");
  // The calls in the braces run in the order written, before the loop compares anything. Neither
  // stores a record, so the count stays at the two from above.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {wind(layer, {first}, "Ms tripod", R"({"clipTsMinMs":5000,"averageSingle":true})"),
       failure("Internal", "internal: no wind rows survived clipping; nothing to average")},
      {wind(layer, {first, bad}, "Ms tripod", R"({"averageSingle":true})"),
       failure("Format", "format: ingest error at " + bad + ":3: wind-speed not a number: x (invalid float literal)")},
  };
  for (const auto& [answer, expected] : failures) EXPECT_EQ(answer, expected);
  EXPECT_EQ(source_files(layer).size(), 2u);
}

TEST_F(IngestJobs, WindPerFileFailureKeepsEarlierFilesAndDropsTiles) {
  add_ms_template();
  open_project();
  const std::string good = file("a.csv", ms_file(3));
  const std::string bad = file("b.csv", std::string(kMsHeader) + ms_row(1) + ms_row(2) + ms_row(3) +
                                            "1970-01-01 00:00:00.004,48,11,x,90,\n" + ms_row(5));
  // Not created: the answer names b.csv, which shows that the run stops at the first failure.
  const std::string missing = (files / "never-opened.csv").string();
  const LayerId layer = create_layer(LayerKind::Wind);
  const TileKey tile{"value", layer, 1, 0, 0};
  tile_cache_put(*state, tile, TileBytes{1});
  const std::string message =
      "core: storage error: ingest error at " + bad + ":5: wind-speed not a number: x (invalid float literal)";
  EXPECT_EQ(wind(layer, {good, bad, missing}, "Ms tripod"), failure("Core", message));
  EXPECT_EQ(events().back(), R"({"kind":"done","message":)" + json_quoted(message) + R"(,"success":false})");
  ASSERT_EQ(source_files(layer).size(), 1u);
  EXPECT_EQ(source_files(layer)[0].row_count, 3u);
  EXPECT_EQ(wind_samples(layer).size(), 3u);
  EXPECT_FALSE(tile_cache_get(*state, tile)) << "committed rows must show";

  tile_cache_put(*state, tile, TileBytes{1});
  EXPECT_EQ(wind(layer, {bad, good}, "Ms tripod"), failure("Core", message));
  EXPECT_TRUE(tile_cache_get(*state, tile)) << "nothing committed, nothing dropped";

  // A cancel during the second file (at its row 1025) keeps the first.
  const LayerId cancelled = create_layer(LayerKind::Wind);
  // The three rows of a.csv report just the count 1, so 1025 is reached in the second file.
  cancel_at_progress(1025);
  EXPECT_EQ(wind(cancelled, {good, file("big.csv", ms_file(3000))}, "Ms tripod"), failure("Cancelled", "cancelled"));
  EXPECT_EQ(events().back(), R"({"kind":"done","message":"cancelled","success":false})");
  ASSERT_EQ(source_files(cancelled).size(), 1u);
  EXPECT_EQ(wind_samples(cancelled).size(), 3u);
  // A cancel after the last row was read goes unnoticed.
  cancel_at_progress(1);
  EXPECT_NE(wind(cancelled, {file("one.csv", ms_file(1))}, "Ms tripod").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(source_files(cancelled).size(), 2u);
  shell->on_event = nullptr;
}

TEST_F(IngestJobs, WindProgressCountsPerFileAgainstTheJobsLastCount) {
  add_ms_template();
  open_project();
  const std::string five = file("five.csv", ms_file(5000));
  const std::string six = file("six.csv", ms_file(6000));
  const LayerId layer = create_layer(LayerKind::Wind);
  EXPECT_NE(wind(layer, {five, six}, "Ms tripod").find(R"("rowsIngested":11000)"), std::string::npos);
  EXPECT_EQ(events().front(), R"x({"kind":"started","label":"Ingesting wind (2 files)","total":null})x");
  // Each file counts its own rows from 1, but an event is sent when the count goes above the job's
  // last one. five.csv reports 1 to 4097; six.csv repeats those counts silently and adds 5121, and
  // its next step, 6145, lies beyond its 6000 rows.
  EXPECT_EQ(progress_currents(), (std::vector<std::uint64_t>{1, 1025, 2049, 3073, 4097, 5121}));
  EXPECT_EQ(events().back(), kDoneOk);
  EXPECT_EQ(analytics_sent(), std::vector<std::string>{R"(data uploaded {"sensor":"Ms tripod"})"});

  clear_records();
  EXPECT_NE(wind(layer, {five, six}, "Ms tripod", R"({"averageSingle":true})").find(R"("averaged":true)"),
            std::string::npos);
  // Averaging reads the same 11000 rows but reports progress for the one row it stores.
  EXPECT_EQ(progress_currents(), std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace korv
