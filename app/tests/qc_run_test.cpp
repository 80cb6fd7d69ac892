// Sensor quality control through its command, on layers built in the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/commands/analysis/qc.hpp"
#include "app/tests/analysis_testing.hpp"
#include "storage/ingest_sink.hpp"
#include "testsupport/flight.hpp"

namespace korv::testing {
namespace {

constexpr std::int64_t kMay15 = 1'715'731'200'000;  // 2024-05-15 00:00:00 UTC

std::string args(std::int64_t layer) { return R"({"layerId":)" + std::to_string(layer) + "}"; }

// Fields not set here keep the defaults of SensorPointRecord, so a layer built from such rows has
// a position, a time and a value and nothing more to judge.
SensorPointRecord reading(double lat, double lon, std::int64_t ts_ms, double value) {
  SensorPointRecord row;
  row.lat = lat;
  row.lon = lon;
  row.ts_ms = ts_ms;
  row.value = value;
  return row;
}

// A lawnmower survey entered from 100 m south of its first line, with
// readings and a steady TTF.
std::vector<SensorPointRecord> survey_flight() {
  // Nothing in the rows is random: the values cycle through 2 to 8 (k = 6 gives 8, k = 7 gives 2
  // again) and the TTF through 20 to 22. Two calls therefore yield identical rows, and expected
  // answers can rest on them.
  FlightOptions options;
  options.start_ms = kMay15;
  Flight flight(options);
  flight.start_at(0.0, -100.0, 0.0).transit(100.0).lawnmower(Lawnmower{});
  std::vector<SensorPointRecord> rows = flight.points();
  for (std::size_t k = 0; k < rows.size(); ++k) {
    rows[k].value = 2.0 + static_cast<double>(k % 7);
    rows[k].alt_ttf = 20.0 + static_cast<double>(k % 3);
  }
  return rows;
}

// GoogleTest constructs the fixture anew for each test, so each starts with its own open project.
class QcRun : public AnalysisFixture {
 protected:
  QcRun() { open_project(); }

  // Goes through the command name and JSON arguments and returns the whole reply as text, so
  // argument errors and exact wording can be compared. Tests that need single fields call
  // run_sensor_qc instead.
  std::string run(std::int64_t layer) { return call("qc_sensor_layer", args(layer)); }
};

// One record is the smallest layer that gets an answer: minimum and maximum are both 2.5, the time
// range starts and ends at the same second, and no rate can be measured. Checks that lack data are
// reported as skipped instead of being left out.
TEST_F(QcRun, AnswersAOneRowLayerInFull) {
  const LayerId layer = source_layer({reading(51.5, 7.25, kMay15, 2.5)});
  // The custom delimiter ~ is needed because the text contains a closing parenthesis followed by a
  // quote, as after UTC+0, which would end a plain raw string. Latitude 51.5 has one decimal,
  // longitude 7.25 has two, and the reported precision is 1.
  const std::string expected =
      R"~({"layerName":"S","sensorModel":null,"sensorTypeLabel":"Unknown",)~"
      R"~("dataTimeUtc":"2024-05-15 00:00:00 – 00:00:00 UTC","dataTimeLocal":"2024-05-15 00:00:00 – 00:00:00 (UTC+0)",)~"
      R"~("totalRecords":1,"valueFrequencyHz":null,"valueMin":2.5,"valueMax":2.5,"checks":[)~"
      R"~({"status":"good","group":"Positioning","name":"Coordinates","observation":"0.0% of records have no latitude/longitude.","reference":"Normal: at most 30% of records missing.","explanation":"Positioning is essentially complete; points map to real ground locations."},)~"
      R"~({"status":"warning","group":"Positioning","name":"Coordinate precision","observation":"Coordinates are recorded to 1 decimal places (~11132 m grid).","reference":"Normal: at least 6 decimal places (sub-metre, ~0.1 m).","explanation":"Positions are quantized to a grid coarser than a metre — points can't be placed to sub-metre precision, which blurs survey coverage and any leak locations derived from it."},)~"
      R"~({"status":"skipped","group":"Positioning","name":"Start position","observation":"No survey lines detected.","reference":"Normal: every flight starts outside the surveyed area.","explanation":"Survey lines could not be identified, so the start position can't be assessed."},)~"
      R"~({"status":"good","group":"Readings","name":"Value","observation":"0.0% of locations have no reading in any record.","reference":"Normal: at most 10% of locations missing.","explanation":"Nearly every surveyed location has a reading to analyze."},)~"
      R"~({"status":"skipped","group":"Readings","name":"Sampling frequency","observation":"Logging rate could not be measured.","reference":"Normal: at least 1 Hz.","explanation":"Records lack timestamps, so the logging rate can't be assessed."},)~"
      R"~({"status":"skipped","group":"Wind","name":"Wind direction dominance","observation":"Wind could not be estimated.","reference":"Normal: one sector above 50% (a prevailing wind).","explanation":"Too few valid windows to estimate the wind."},)~"
      R"~({"status":"skipped","group":"Wind","name":"Wind speed","observation":"Wind could not be estimated.","reference":"Normal: at least 1.5 m/s.","explanation":"Too few valid windows to estimate the wind."})~"
      R"~(],"overallOk":false})~";
  EXPECT_EQ(run(layer.value), ok_reply(expected));
  const std::vector<std::string> events = record();
  ASSERT_FALSE(events.empty());
  // Progress is announced before any other event, with a null total because this stage has no
  // count to show.
  EXPECT_NE(events.front().find(R"("label":"Running sensor QC…","total":null)"), std::string::npos) << events.front();
}

TEST_F(QcRun, HeaderFromTheLayerAndItsFiles) {
  const LayerId layer = make_layer("S");
  write_rows(layer, {reading(51.5, 7.25, kMay15, 2.5)});
  // The second file's model must win over "Other" from the third, while the record total of 3
  // covers all the files.
  write_rows(layer, {reading(51.5, 7.25, kMay15 + 1000, 2.5)}, "/data/b.csv", "Pergam Falcon Plus (position CSV)");
  write_rows(layer, {reading(51.5, 7.25, kMay15 + 2000, 2.5)}, "/data/c.csv", "Other");
  // The sensor type comes from the layer's style JSON: "tdlas" becomes the label "Column (TDLAS)",
  // while the unstyled layer of the test above is "Unknown".
  with_store([&](const ProjectStore& store) { return store.set_layer_style(layer, R"({"sensorType":"tdlas"})"); });
  auto result = run_sensor_qc(*state, layer.value);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->sensor_model, "Pergam Falcon Plus (position CSV)");
  EXPECT_EQ(result->sensor_type_label, "Column (TDLAS)");
  EXPECT_EQ(result->total_records, 3u);

  // No model is named for this layer's file, and the result is then nullopt, not an empty string.
  const LayerId bare = source_layer({reading(51.5, 7.25, kMay15, 2.5)}, "T");
  EXPECT_EQ(run_sensor_qc(*state, bare.value)->sensor_model, std::nullopt);
}

TEST_F(QcRun, Refusals) {
  // One wind layer stays empty and the other gets a sample. Both must meet the same refusal, which
  // shows that the kind is checked before the absence of records.
  const LayerId empty_wind = make_layer("W", LayerKind::Wind);
  const LayerId wind = make_layer("W2", LayerKind::Wind);
  with_store([&](const ProjectStore& store) {
    const NewSourceFile file{"/data/w.csv", "w.csv", wind, std::nullopt, std::nullopt};
    return store.insert_single_row_file(file, WindSampleRecord{51.0, 7.0, kMay15, 3.0, 90.0, std::nullopt, std::nullopt})
        .has_value();
  });
  const LayerId empty = make_layer("S");
  const auto not_sensor = [](LayerId id) {
    return error_reply("Internal", "internal: QC: layer " + std::to_string(id.value) +
                                       " must be a SENSOR layer (got Wind)");
  };
  EXPECT_EQ(run(empty_wind.value), not_sensor(empty_wind));
  EXPECT_EQ(run(wind.value), not_sensor(wind));
  EXPECT_EQ(run(empty.value), error_reply("Internal", "internal: QC: layer \"S\" has no sensor records to check."));
  EXPECT_EQ(run(99), error_reply("Core", "core: layer not found: LayerId(99)"));
  EXPECT_EQ(call("qc_sensor_layer", "{}"),
            args_error("invalid args `layerId` for command `qc_sensor_layer`: command qc_sensor_layer missing "
                       "required key layerId"));
  // This has to stay last: taking the active project out of the state leaves nothing for further
  // layer calls to work on. The same layer id now meets the project error instead of the one about
  // missing records.
  ASSERT_TRUE(take_active_project(*state));
  EXPECT_EQ(run(empty.value), error_reply("NoActiveProject", "no project is currently open"));
}

// Two projects hold the same rows under the same idx values, written in
// different orders, so their spatial indexes differ; the answers do not.
TEST_F(QcRun, TheSameRowsGiveTheSameAnswer) {
  const std::vector<SensorPointRecord> survey = survey_flight();
  SensorPointRecord inside = survey[1194];  // halfway along the second line
  // Its time is ten seconds before the survey's first row, and as the only row of its file it
  // makes a flight that starts inside the surveyed area.
  inside.ts_ms = kMay15 - 10'000;
  // The third file repeats the first 50 rows of the survey with the same positions and times, so
  // the order of equal timestamps also has to be settled without regard to how the rows were
  // written.
  const std::vector<std::vector<SensorPointRecord>> files = {survey, {inside}, {survey.begin(), survey.begin() + 50}};

  // Only the order of writing is shuffled. first_idx moves on by the size of each file, so the
  // single row of the second file gets the number survey.size() in both projects. The fixed seed
  // makes a failure repeatable.
  const auto build = [&](bool shuffled) {
    const LayerId layer = make_layer("S");
    std::mt19937_64 random(7);
    std::uint32_t first_idx = 0;
    for (const auto& rows : files) {
      std::vector<std::uint32_t> order(rows.size());
      for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
      if (shuffled) std::shuffle(order.begin(), order.end(), random);
      write_rows_in_order(layer, rows, order, first_idx);
      first_idx += static_cast<std::uint32_t>(rows.size());
    }
    return layer;
  };
  const LayerId first = build(false);
  const std::string answer = run(first.value);
  // A second run on the unchanged project must match as well, before a different write order is
  // brought in.
  EXPECT_EQ(run(first.value), answer);

  TempDir other;
  // Opening the second project replaces the first in the state, so the id in first is not used
  // again. Both layers are named "S" because the answer includes the name.
  open_project(other.path());
  const LayerId second = build(true);
  EXPECT_EQ(run(second.value), answer);

  // Equal answers alone could both be skipped checks. Reading check 2 proves that the flights were
  // found: of three, only the one made from the inside row starts within the area.
  auto result = run_sensor_qc(*state, second.value);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->checks[2].name, "Start position");
  EXPECT_EQ(result->checks[2].observation, "1 of 3 flight(s) start inside the surveyed area.");
  EXPECT_EQ(result->checks[2].status, QcStatus::Warning);
  EXPECT_FALSE(result->overall_ok);
}

}  // namespace
}  // namespace korv::testing
