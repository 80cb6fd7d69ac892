/*
 * Checks the CSV ingest from two sides: through the bus with invoke, comparing JSON answers, and
 * by calling ingest_csv_job directly where a test needs its own prewarm function. CSV text comes
 * from plus_file and plus_row and is stored through file; the outcome is read back from progress
 * events, source file records, point counts and caches. A project has to be open and a layer
 * created before an ingest can succeed. Events pile up in the shell, so tests that look at one run
 * among several call shell->clear first.
 */
#include "app/commands/ingest/ingest_csv.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/ingest_testing.hpp"

namespace korv {
namespace {

using testing::failure;
using testing::write_file;

constexpr std::string_view kPlus = "Pergam Falcon Plus (position CSV)";
constexpr std::string_view kG1 = "Pergam Falcon G1/G2 (position CSV)";
constexpr std::string_view kE2 = "E2 anemometer (tripod CSV)";
constexpr std::string_view kPlusHeader =
    "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane,Note\n";

// Longitude grows by 1e-5 a row, which std::to_string keeps because it prints six decimals: row 3
// gets 11.000030. Methane cycles through seven values, so row 8 gets 51. lat is pasted in as text,
// which lets a test plant a cell that is not a number.
std::string plus_row(std::size_t i, std::string_view lat = "48.1") {
  return "2024/03/05,12:00:01.250,1.5,-0.5,180," + std::string(lat) + "," +
         std::to_string(11.0 + static_cast<double>(i) * 1e-5) + ",500,12," +
         std::to_string(50 + i % 7) + ",n" + std::to_string(i) + "\n";
}

std::string plus_file(std::size_t rows) {
  std::string text(kPlusHeader);
  for (std::size_t i = 0; i < rows; ++i) text += plus_row(i);
  return text;
}

class IngestCsvCommand : public testing::IngestFixture {
 protected:
  // extra is pasted in raw before the closing brace and so has to start with a comma, as in
  // ,"prewarm":false. path and tmpl are quoted as JSON, which keeps backslashes and quotes in a
  // path intact.
  std::string ingest(LayerId layer, const std::string& path, std::string_view tmpl = kPlus,
                     std::string_view extra = "") {
    return invoke("ingest_csv", R"({"layerId":)" + std::to_string(layer.value) + R"(,"path":)" +
                                    json::to_text(json::Value(path)) + R"(,"templateName":)" +
                                    json::to_text(json::Value(std::string(tmpl))) +
                                    std::string(extra) + "}");
  }

  // The progress events, job ids renamed J1, J2, … by first appearance.
  std::vector<std::string> events() const {
    std::vector<std::string> texts;
    std::map<std::string, std::string> ids;
    for (const auto& entry : shell->events()) {
      auto value = json::parse(entry.json);
      if (!value) continue;
      if (value->contains("jobId")) {
        const std::string id = (*value)["jobId"].get<std::string>();
        // The right side is evaluated before ids[id] inserts the key, so size() is still 0 for the
        // first id and it becomes J1.
        if (!ids.contains(id)) ids[id] = "J" + std::to_string(ids.size() + 1);
        (*value)["jobId"] = ids[id];
      }
      texts.push_back(json::to_text(*value));
    }
    return texts;
  }
};

const std::string kUploaded = R"js(data uploaded {"sensor":"Pergam Falcon Plus (position CSV)"})js";

// The event is compared as text, so the keys have to stand in the order to_text writes them. The
// default J1 fits when the shell was cleared before the run, as events numbers just the jobs it
// still holds.
std::string done_failed(const std::string& message, const std::string& id = "J1") {
  return R"({"jobId":")" + id + R"(","kind":"done","message":)" + json::to_text(json::Value(message)) +
         R"(,"success":false})";
}

TEST_F(IngestCsvCommand, SuccessRoadWritesOneSourceFileAndContinuesNumbering) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  const std::string path = file("survey.csv", plus_file(3));
  EXPECT_EQ(ingest(layer, path),
            R"({"ok":true,"value":{"layerId":1,"fileIdx":1,"rowCount":3,"warnings":[]}})");
  // Three rows give one progress event, sent for the first row; the next would come at row 1025.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"jobId":"J1","kind":"started","label":"Ingesting survey.csv","total":null})",
                          R"({"current":1,"jobId":"J1","kind":"progress","total":null})",
                          R"({"jobId":"J1","kind":"done","message":null,"success":true})"}));
  const std::vector<SourceFileRecord> first = source_files(layer);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].source_path, path);
  EXPECT_EQ(first[0].display_name, "survey.csv");
  EXPECT_EQ(first[0].template_id, std::string(kPlus));
  EXPECT_EQ(first[0].column_mapping_json, std::nullopt);
  EXPECT_EQ(first[0].row_count, 3u);

  EXPECT_EQ(ingest(layer, path),
            R"({"ok":true,"value":{"layerId":1,"fileIdx":2,"rowCount":3,"warnings":[]}})");
  EXPECT_EQ(sensor_points(layer), 6);
  // Packs both ends of the index range into one number: minimum 3 and maximum 5 give 3 * 10 + 5 =
  // 35, so the point index runs on across files.
  auto rows_of_second = with_store([&](const ProjectStore& store) {
    auto locked = store.lock_connection();
    return locked->connection().query_int64(
        "SELECT MIN(idx) * 10 + MAX(idx) FROM sensor_point WHERE file_idx = 2");
  });
  ASSERT_TRUE(rows_of_second);
  EXPECT_EQ(**rows_of_second, 35);  // indexes 3..5
}

TEST_F(IngestCsvCommand, AfterTheCommitCacheThenTilesAndPrewarmThenDoneThenAnalytics) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  const std::string path = file("survey.csv", plus_file(3));
  std::mutex mutex;
  std::vector<std::string> timeline;
  const auto note = [&](std::string text) {
    std::lock_guard lock(mutex);
    timeline.push_back(std::move(text));
  };
  set_analytics_client(*state, std::make_shared<testing::RecordingAnalytics>(note));
  // A marker put into the cache before the runs that check it: whether it is still there tells if
  // the layer's tiles were dropped.
  const TileKey tile{"value", layer, 3, 1, 2};

  // Waits for the project lock from inside the row loop: when it gets the
  // lock, the cache must already hold the committed points.
  std::thread waiter;
  std::size_t cached_when_unlocked = 0;
  shell->on_event = [&](std::string_view payload) {
    auto event = json::parse(payload);
    // joinable keeps this to one thread: a second progress event would otherwise assign over a
    // std::thread that was not joined, which ends the process.
    if ((*event)["kind"] == "progress" && !waiter.joinable()) {
      waiter = std::thread([&] {
        auto project = lock_active_project(*state);
        auto cached = layer_info_get(*state, layer);
        cached_when_unlocked = cached ? cached->columns().size() : 0;
      });
    }
    if ((*event)["kind"] == "done") note("done");
  };
  // Looks the tile up at the moment the prewarm starts, so the recorded text proves that the old
  // tiles went first.
  const PrewarmStarter recording_prewarm = [&](const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>&,
                                               LayerId warmed) {
    note("prewarm " + std::to_string(warmed.value) + (tile_cache_get(*state, tile) ? " tile kept" : " tile dropped"));
  };

  tile_cache_put(*state, tile, TileBytes{1});
  auto result = ingest_csv_job(shell, state, {layer, path, std::string(kPlus), true}, recording_prewarm);
  // Joining comes before the first read of cached_when_unlocked and before ASSERT_TRUE, which may
  // return early: destroying a thread that is still joinable ends the process.
  waiter.join();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(cached_when_unlocked, 3u);
  // After the join waiter is no longer joinable, so the old callback would start another thread in
  // the next run. This one records just the done event.
  shell->on_event = [&](std::string_view payload) {
    if ((*json::parse(payload))["kind"] == "done") note("done");
  };
  EXPECT_EQ(timeline, (std::vector<std::string>{"prewarm 1 tile dropped", "done",
                          kUploaded}));

  struct Case {
    IngestCsvArgs args;
    std::vector<std::string> effects;
  };
  // Without prewarm a good run still ends with done and then the upload report. The failing runs,
  // one with another template and one with a missing file, stop at done even though prewarm is on.
  const Case cases[] = {
      {{layer, path, std::string(kPlus), false}, {"done", kUploaded}},
      {{layer, path, std::string(kG1), true}, {"done"}},  // a failure: nothing after it
      {{layer, path + ".missing", std::string(kPlus), true}, {"done"}},
  };
  for (const Case& c : cases) {
    timeline.clear();
    tile_cache_put(*state, tile, TileBytes{1});
    (void)ingest_csv_job(shell, state, c.args, recording_prewarm);
    EXPECT_EQ(timeline, c.effects) << c.args.template_name;
  }
  EXPECT_TRUE(tile_cache_get(*state, tile)) << "a failed ingest drops no tile";
  EXPECT_TRUE(IngestCsvArgs{}.prewarm) << "absent means prewarm";

  set_analytics_client(*state, nullptr);
  timeline.clear();
  EXPECT_TRUE(ingest_csv_job(shell, state, {layer, path, std::string(kPlus), false}, recording_prewarm));
  EXPECT_EQ(timeline, std::vector<std::string>{"done"});
  // Through the bus the real prewarm fills the tile cache, unless told not to.
  struct BusCase {
    std::string extra;
    bool warms;
  };
  // The run without prewarm goes first, so no background prewarm from an earlier round can fill
  // the cache while it checks for emptiness. Polling ends at the first cached tile and otherwise
  // after 100 tries: about 5 s when tiles are expected, about 0.3 s when none are.
  for (const BusCase& c : {BusCase{R"(,"prewarm":false)", false}, BusCase{"", true},
                           BusCase{R"(,"prewarm":true)", true}}) {
    tile_cache_invalidate_layer(*state, layer);
    ASSERT_NE(ingest(layer, path, kPlus, c.extra).find(R"("ok":true)"), std::string::npos) << c.extra;
    for (int tries = 0; tries < 100 && cached_tiles() == 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.warms ? 50 : 3));
    }
    EXPECT_EQ(cached_tiles() > 0, c.warms) << c.extra;
  }
}

TEST_F(IngestCsvCommand, FailuresBeforeTheProgressJobSendNoEvent) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  const std::string path = file("survey.csv", plus_file(1));
  EXPECT_EQ(ingest(layer, path, "pergam falcon plus (position csv)"),
            failure("Internal", "internal: unknown template: pergam falcon plus (position csv)"));
  // A missing key is refused while the arguments are read, and error is then a plain string, not
  // an object with kind and message.
  EXPECT_EQ(invoke("ingest_csv", R"({"layerId":1,"path":"x"})"),
            R"({"ok":false,"error":"invalid args `templateName` for command `ingest_csv`: command ingest_csv missing required key templateName"})");
  std::filesystem::create_directories(app_data / "templates");
  // The unclosed parenthesis is no valid regex. One broken user template fails the ingest even
  // though the request names a different template.
  write_file(app_data / "templates" / "broken.yaml", "name: Broken\nfile-type: CSV\nmatch-regex: \"(\"\n");
  const std::string broken = ingest(layer, path);
  EXPECT_NE(broken.find(R"({"ok":false,"error":{"kind":"Format","message":"format: template 'Broken' is invalid: )"),
            std::string::npos)
      << broken;
  EXPECT_TRUE(events().empty());
}

TEST_F(IngestCsvCommand, FailuresAfterStartedEndTheJobWithTheAnswersText) {
  const std::string plus = file("survey.csv", plus_file(2));
  const std::string g1 = file("g1.csv",
                              "Date,Time,Pitch,Roll,Yaw,Latitude,Longitude,Altitude,Velocity,GAS:Methane,GAS:Status\n"
                              "2024/03/05,12:00:00.000,1,1,1,48,11,5,1,2,1\n");
  const std::string e2 = file("e2.csv",
                              "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction\n"
                              "char,deg,deg,m,utc,m/s,deg\nT,48,11,10,2024-03-05 12:00:00,3,270\n");
  const std::string no_lat = file("nolat.csv", "Date,Time,Pitch,Roll,Heading,Longitude,Altitude,Velocity,GAS:Methane\n");
  EXPECT_EQ(ingest(LayerId{1}, plus), failure("NoActiveProject", "no project is currently open"));

  open_project();
  const LayerId sensor = create_layer(LayerKind::Sensor);
  const LayerId wind = create_layer(LayerKind::Wind);
  ASSERT_NE(ingest(sensor, plus).find(R"("ok":true)"), std::string::npos);
  // A file without a template in the sensor layer, and one of another template in the wind layer.
  with_store([&](const ProjectStore& store) {
    auto plain = SourceFileWrite::begin(store, {"k", "k", sensor, std::nullopt, std::nullopt}, LayerKind::Sensor);
    EXPECT_TRUE(std::move(*plain).commit());
    auto other = SourceFileWrite::begin(store, {"w", "w", wind, "Other", std::nullopt}, LayerKind::Wind);
    return std::move(*other).commit();
  });
  struct Case {
    LayerId layer;
    std::string path;
    std::string_view tmpl;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {sensor, e2, kE2, "Internal",
       "internal: template 'E2 anemometer (tripod CSV)' targets Wind layers but selected layer is Sensor"},
      {LayerId{99}, plus, kPlus, "Core", "core: layer not found: LayerId(99)"},
      {sensor, g1, kG1, "SensorMismatch",
       "this file comes from a different sensor ('Pergam Falcon G1/G2 (position CSV)') than the data already "
       "in the layer ('Pergam Falcon Plus (position CSV)'); load it into a separate layer"},
      {sensor, no_lat, kPlus, "Format",
       "format: ingest setup error: header 'Latitude' not found in CSV (template 'Pergam Falcon Plus (position CSV)')"},
  };
  for (const Case& c : cases) {
    shell->clear();
    EXPECT_EQ(ingest(c.layer, c.path, c.tmpl), failure(c.kind, c.message)) << c.message;
    const std::vector<std::string> seen = events();
    ASSERT_EQ(seen.size(), 2u) << c.message;
    EXPECT_EQ(seen[1], done_failed(c.message)) << c.message;
  }
  // Index 3 follows survey.csv and the file written straight to the store, so the failed cases in
  // between used up no number.
  EXPECT_NE(ingest(sensor, plus).find(R"("fileIdx":3)"), std::string::npos) << "NULL template_id passes";
  EXPECT_NE(ingest(wind, e2, kE2).find(R"("ok":true)"), std::string::npos) << "wind layers are not checked";
}

TEST_F(IngestCsvCommand, RowErrorsRollTheWholeFileBack) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  ASSERT_NE(ingest(layer, file("first.csv", plus_file(2))).find(R"("ok":true)"), std::string::npos);
  for (const std::string bad : {"abc", "nan"}) {
    std::string text = plus_file(38) + plus_row(38, bad) + plus_row(39);
    const std::string path = file("bad.csv", text);
    const std::string message = "core: storage error: ingest error at " + path +
                                ":40: latitude not a number: " + bad + " (invalid float literal)";
    shell->clear();
    EXPECT_EQ(ingest(layer, path), failure("Core", message));
    EXPECT_EQ(events().back(), done_failed(message));
    EXPECT_EQ(source_files(layer).size(), 1u);
    EXPECT_EQ(sensor_points(layer), 2);
  }
}

TEST_F(IngestCsvCommand, ProgressEvery1024RowsAndCancelRollsBack) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Sensor);
  const std::string big = file("big.csv", plus_file(2500));
  EXPECT_NE(ingest(layer, big).find(R"("rowCount":2500)"), std::string::npos);
  // An event goes out for row 1 and then after every 1024 rows: 1, 1025, 2049. The next would be
  // 3073, beyond the 2500 rows.
  EXPECT_EQ(progress_currents(), (std::vector<std::uint64_t>{1, 1025, 2049}));

  shell->clear();
  const LayerId empty = create_layer(LayerKind::Sensor);
  // A file with a header and no rows is a success: it leaves a source file record with zero rows,
  // and the events are just started and done.
  EXPECT_EQ(ingest(empty, file("header.csv", kPlusHeader)),
            R"({"ok":true,"value":{"layerId":2,"fileIdx":1,"rowCount":0,"warnings":[]}})");
  EXPECT_EQ(source_files(empty).at(0).row_count, 0u);
  EXPECT_TRUE(progress_currents().empty());
  EXPECT_EQ(events().size(), 2u);

  // Cancel at the first progress event: noticed before the next row.
  shell->clear();
  shell->on_event = [this](std::string_view payload) {
    auto event = json::parse(payload);
    if ((*event)["kind"] == "progress") {
      EXPECT_EQ(invoke("progress_cancel", R"({"jobId":")" + (*event)["jobId"].get<std::string>() + "\"}"),
                R"({"ok":true,"value":null})");
    }
  };
  EXPECT_EQ(ingest(layer, big), failure("Cancelled", "cancelled"));
  EXPECT_EQ(events().back(), done_failed("cancelled"));
  // Still the one file and 2500 points of the first run: what the cancelled run had read was
  // rolled back.
  EXPECT_EQ(source_files(layer).size(), 1u);
  EXPECT_EQ(sensor_points(layer), 2500);

  // With one row the cancel comes after the last row was read: not noticed.
  EXPECT_NE(ingest(layer, file("one.csv", plus_file(1))).find(R"("fileIdx":2,"rowCount":1)"), std::string::npos);
  EXPECT_EQ(sensor_points(layer), 2501);
}

}  // namespace
}  // namespace korv
