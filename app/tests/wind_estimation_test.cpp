/*
 * Runs the `algo_wind_estimation` command end to end on synthetic sensor flights and checks the
 * JSON reply, the stored layer and sample, and the job events. A test builds rows, stores them as
 * a source layer, sends the command through the fixture and compares the reply text, often down to
 * the last character. Layers stay in the project between runs of one test, so a test either clears
 * them with `run_on` or picks new layer names. The last test calls the averaging functions
 * directly, without a project.
 */
#include "app/commands/analysis/wind_estimation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/tests/wind_flight.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/tests/analysis_testing.hpp"
#include "core/decode.hpp"

namespace korv::testing {
namespace {

// The first row of `straight_east_flight` lies 500 ms after this start, so expected times below
// add 500.
constexpr std::int64_t kStartMs = 1'709'640'000'000;

// Splices `overrides` in as raw JSON, so a test can pass null, an array or a wrongly typed value
// as well as an object. `extra` goes in behind it and must bring its own leading comma.
std::string args_of(LayerId source, std::string_view overrides = "{}", std::string_view extra = "") {
  return R"({"sourceLayerId":)" + std::to_string(source.value) + R"(,"overrides":)" + std::string(overrides) +
         std::string(extra) + "}";
}

// A flight that holds one heading: every window fails the diversity gate.
std::vector<SensorPointRecord> one_heading_flight(int seconds) {
  std::vector<SensorPointRecord> rows = straight_east_flight(seconds, 5.0, kStartMs);
  for (std::size_t s = 0; s < rows.size(); ++s) {
    rows[s].heading = 0.0;
    // With the gate at 0 these same rows do give an estimate, so the gate alone is what refuses
    // them at its default.
    rows[s].roll = s % 2 == 0 ? 3.0 : -3.0;
  }
  return rows;
}

// `seconds` of a diverse flight and one row without attitude `span_s` after
// its first: the span sets the first window, the flight the samples.
std::vector<SensorPointRecord> flight_spanning(int seconds, std::int64_t span_s) {
  std::vector<SensorPointRecord> rows = straight_east_flight(seconds, 5.0, kStartMs);
  SensorPointRecord late = rows.back();
  // Pitch is one of the required fields, so this row adds no sample, yet its timestamp still
  // stretches the span that the first window length is taken from.
  late.pitch.reset();
  late.ts_ms = *rows.front().ts_ms + span_s * 1000;
  rows.push_back(late);
  return rows;
}

// gtest builds a new fixture for each test, so the project opened in the constructor starts every
// test.
class WindEstimationRun : public AnalysisFixture {
 protected:
  WindEstimationRun() { open_project(); }

  // Returns the raw reply and leaves both source and output layer in the project; a second run on
  // the same source would meet the name conflict that OtherFailuresWriteNothing checks.
  std::string run(LayerId source, std::string_view overrides = "{}", std::string_view extra = "") {
    return call("algo_wind_estimation", args_of(source, overrides, extra));
  }

  // One self-contained run: the rows become layer "S", the command runs, and then all layers go,
  // so that the next call can use "S" and "S_wind" again. Use it where only the reply matters,
  // since nothing stored survives it.
  std::string run_on(const std::vector<SensorPointRecord>& rows, std::string_view overrides = "{}") {
    const LayerId source = source_layer(rows);
    const std::string reply = run(source, overrides);
    for (const LayerRecord& layer : layers()) {
      with_store([&](const ProjectStore& store) { return store.delete_layer(layer.id); });
    }
    return reply;
  }

  // The stored rose text and height of the layer's one sample.
  std::pair<std::string, std::string> stored_columns(LayerId layer) {
    // `quote()` turns SQL NULL into the text NULL and wraps a string in single quotes, so a
    // missing rose can be told from an empty one. Without a row both texts come back empty, which
    // matches neither expectation.
    return with_store([&](const ProjectStore& store) {
      auto locked = store.lock_connection();
      auto statement = sqlite::Statement::prepare(
          locked->connection(),
          "SELECT quote(rose_json), quote(height_m) FROM wind_sample WHERE layer_id = " +
              std::to_string(layer.value));
      if (!statement || !*statement->step()) return std::pair<std::string, std::string>{};
      return std::pair{*statement->column_optional_text(0), *statement->column_optional_text(1)};
    });
  }
};

json::Value value_of(const std::string& reply) {
  auto parsed = json::parse(reply);
  // A non-fatal check, because gtest's ASSERT macros need a function that returns void. On
  // unparsable text the caller gets a default value and the failure is already recorded with the
  // reply.
  EXPECT_TRUE(parsed && (*parsed)["ok"] == true) << reply;
  return parsed ? (*parsed)["value"] : json::Value();
}

TEST_F(WindEstimationRun, WritesOneAveragedSampleWithItsRose) {
  std::vector<SensorPointRecord> rows = straight_east_flight(300, 5.0, kStartMs);
  // Copies a good row and spoils only its latitude, so its time still counts while its position
  // must not: the flight's last row is at 299,500 ms, this one at 300,299 ms.
  SensorPointRecord off_map = rows[150];
  off_map.lat = std::numeric_limits<double>::infinity();
  off_map.ts_ms = kStartMs + 300'299;  // the span is 299.799 s
  rows.push_back(off_map);
  const LayerId source = source_layer(rows);

  const std::string reply = run(source);
  // The source took layer id 1, so the output is 2, and without a given name it is the source's
  // name plus "_wind".
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"value":{"outputLayerId":2,"outputLayerName":"S_wind",)"
                                R"("windowCount":1,"meanSpeedMs":)"))
      << reply;
  const json::Value value = value_of(reply);
  EXPECT_NEAR(value["meanSpeedMs"].get<double>(), 5.0, 1e-6);
  EXPECT_NEAR(value["meanDirectionDeg"].get<double>(), 270.0, 1e-6);
  EXPECT_NE(reply.find(R"(,"windowLengthSUsed":300.0,"attempts":1}})"), std::string::npos) << reply;

  const auto wind = layer_named("S_wind", LayerKind::Wind);
  ASSERT_TRUE(wind);
  const LayerContents written = contents(wind->id);
  ASSERT_EQ(written.files.size(), 1u);
  EXPECT_EQ(written.files[0].source_path, "<algorithm:wind_estimation>");
  EXPECT_EQ(written.files[0].display_name, "wind-estimation (avg of 1 windows)");
  EXPECT_EQ(written.files[0].row_count, 1u);

  const auto samples = with_store([&](const ProjectStore& store) { return *store.read_wind_samples(wind->id); });
  ASSERT_EQ(samples.size(), 1u);
  double lat_sum = 0.0, lon_sum = 0.0;
  // Stops at 300 so the appended row, index 300, stays out of the expected mean; one infinite
  // latitude would make the whole sum infinite.
  for (std::size_t i = 0; i < 300; ++i) lat_sum += rows[i].lat, lon_sum += rows[i].lon;
  EXPECT_NEAR(samples[0].lat, lat_sum / 300.0, 1e-12) << "the infinite row is left out";
  EXPECT_NEAR(samples[0].lon, lon_sum / 300.0, 1e-12);
  // The sample sits at the middle of the span, in whole milliseconds: 299,799 / 2 gives 149,899,
  // so it lies 150,399 ms after `kStartMs`.
  EXPECT_EQ(samples[0].ts_ms, kStartMs + 500 + (300'299 - 500) / 2);
  // Exact equality on purpose: the number in the reply must read back as the very double that was
  // stored.
  EXPECT_EQ(samples[0].speed_ms, value["meanSpeedMs"].get<double>());
  EXPECT_FALSE(samples[0].height_m);
  // Five windows of 180 s make a rose, all of it west and 4 to 6 m/s.
  const auto [rose_json, height] = stored_columns(wind->id);
  EXPECT_EQ(height, "NULL");
  // Eight sectors are 45 degrees each, so 270 falls in index 6; three edges make four speed bins,
  // and 5.0 lies between 4 and 6, in index 2. The outer single quotes come from `quote()`.
  EXPECT_EQ(rose_json,
            R"('{"sectors":8,"speed_bin_edges":[2.0,4.0,6.0],"counts":[[0,0,0,0],[0,0,0,0],[0,0,0,0],)"
            R"([0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,5,0],[0,0,0,0]],)"
            R"("sector_pct":[0.0,0.0,0.0,0.0,0.0,0.0,100.0,0.0],"total":5}')");

  // Three 180 s windows are too few for a rose; the sample is still written.
  const LayerId shorter = source_layer(straight_east_flight(250, 5.0, kStartMs), "T");
  // Called for its check that the run succeeded. The counts fit windows starting 30 s apart: 250 s
  // holds starts at 0, 30 and 60, since one at 90 would end at 270, while 300 s holds five, up to
  // 120.
  value_of(run(shorter));
  EXPECT_EQ(stored_columns(layer_named("T_wind", LayerKind::Wind)->id).first, "NULL");
}

// The uncorrected flight gives 5.0 m/s, so 5.0 × 1.1 = 5.5 shows the factor applied exactly once.
TEST_F(WindEstimationRun, TheWindSpeedCorrectionScalesTheResult) {
  const json::Value value = value_of(run_on(straight_east_flight(300, 5.0, kStartMs), R"({"windSpeedCorrection":1.1})"));
  EXPECT_NEAR(value["meanSpeedMs"].get<double>(), 5.5, 1e-6);
}

// Only the duration is set here, so the expected 4 m/s from 250 degrees rest on the other defaults
// of `WindFlightSpec`; changing those means changing these numbers.
TEST_F(WindEstimationRun, RecoversTheWindOfADroneFlight) {
  WindFlightSpec spec;
  spec.duration_s = 900.0;
  const json::Value value = value_of(run_on(wind_flight(spec)));
  EXPECT_NEAR(value["meanSpeedMs"].get<double>(), 4.0, 0.1);
  EXPECT_LT(angle_between(value["meanDirectionDeg"].get<double>(), 250.0), 1.0);
}

// The first window is the whole span, and each attempt without an estimate halves it. From 1001 s
// the lengths are 1001, 500.5, 250.25 and 125.125, and the fourth attempt is the last although
// 62.6 would be next. From 100 s it ends after 50, so 25 is not tried.
TEST_F(WindEstimationRun, HalvesTheWindowWhileNothingComesOut) {
  const std::string no_estimates = "internal: Wind estimation produced no estimates for layer \"S\" after ";
  // Begins with the parenthesis that closes the list of tried windows, so each case supplies only
  // the attempt count and the lengths, rounded to whole seconds: 500.5 prints as 501.
  const std::string gate =
      "). Every window failed the heading-diversity gate (0.40) — the flight path is too unidirectional "
      "within these windows. Try lowering `headingDiversityGate` in the dialog, or pick a source layer whose "
      "flight pattern includes more heading changes.";
  struct Case {
    const char* name;
    std::vector<SensorPointRecord> rows;
    std::string overrides;
    std::string reply;  // the whole error, or the tail of a success
  };
  // The window counts follow from the samples and a 30 s step. In 300 s of flight, 250.25 s
  // windows fit at 0 and 30, as one at 60 would end at 310.25. In 600 s, 500.5 s windows fit at 0,
  // 30, 60 and 90. A step of 1e300 leaves just the first, and the search must still end.
  const Case cases[] = {
      {"100 s", one_heading_flight(101), "{}",
       error_reply("Internal", no_estimates + "2 attempt(s) (windows tried: 100s, 50s" + gate)},
      {"50 s", one_heading_flight(51), "{}",
       error_reply("Internal", no_estimates + "1 attempt(s) (windows tried: 50s" + gate)},
      {"1001 s", one_heading_flight(1002), "{}",
       error_reply("Internal", no_estimates + "4 attempt(s) (windows tried: 1001s, 501s, 250s, 125s" + gate)},
      {"third", flight_spanning(300, 1001), "{}", R"("windowCount":2,"meanSpeedMs":)"},
      {"second", flight_spanning(600, 1001), "{}", R"("windowCount":4,"meanSpeedMs":)"},
      {"a huge step", flight_spanning(600, 1001), R"({"windowStepS":1e300})", R"("windowCount":1,"meanSpeedMs":)"},
  };
  for (const Case& c : cases) {
    const std::string reply = run_on(c.rows, c.overrides);
    // An expected text that opens with a brace is a complete error reply and must match whole; the
    // others are fragments of a success, whose computed speed is not spelled out.
    if (c.reply.starts_with("{")) {
      EXPECT_EQ(reply, c.reply) << c.name;
    } else {
      EXPECT_NE(reply.find(c.reply), std::string::npos) << c.name << ": " << reply;
    }
  }
  // Successful replies carry the length unrounded: 1001 / 4 = 250.25 on the third attempt and 1001
  // / 2 = 500.5 on the second.
  EXPECT_NE(run_on(flight_spanning(300, 1001)).find(R"("windowLengthSUsed":250.25,"attempts":3})"), std::string::npos);
  EXPECT_NE(run_on(flight_spanning(600, 1001)).find(R"("windowLengthSUsed":500.5,"attempts":2})"), std::string::npos);

  // The widest span of times there is, beside a flight: no overflow anywhere.
  std::vector<SensorPointRecord> extremes = straight_east_flight(300, 5.0, kStartMs);
  // The difference between these two times does not fit a signed 64-bit integer, so a plain
  // subtraction of first from last would overflow. Both rows keep full attitude and so also pass
  // as samples.
  for (const std::int64_t ts : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    SensorPointRecord row = extremes[10];
    row.ts_ms = ts;
    extremes.push_back(row);
  }
  const std::string reply = run_on(extremes);
  // The cut at 80 characters drops the closing quote that `json_text` adds and ends within "4
  // attempt", so the number of attempts is checked but the enormous window lengths are not.
  EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":{"kind":"Internal","message":)" +
                                json_text(no_estimates + "4 attempt(s) (windows tried: ").substr(0, 80)))
      << reply;
  EXPECT_NE(reply.find("Every window failed the heading-diversity gate (0.40)"), std::string::npos) << reply;
}

TEST_F(WindEstimationRun, RefusesLayersWithoutTwoSecondsOfAttitude) {
  const auto too_few = [](std::string_view counts) {
    return error_reply("Internal",
                       "internal: Wind estimation produced no estimates for layer \"S\": only " + std::string(counts) +
                           " sensor rows carry the required fields (ts_ms, pitch, roll, heading, lat, lon). The "
                           "wind solver needs full attitude + timestamp data — verify the source CSV/template "
                           "populates those columns.");
  };
  std::vector<SensorPointRecord> one_second = straight_east_flight(12, 5.0, kStartMs);
  // Steps of 80 ms put the 12 rows at 0 to 880 ms, all within one second. They count as a single
  // usable row, hence "1 of 12" below, while the second number counts every stored row, timed or
  // not.
  for (std::size_t i = 0; i < one_second.size(); ++i) one_second[i].ts_ms = kStartMs + 80 * i;
  std::vector<SensorPointRecord> no_times = straight_east_flight(12, 5.0, kStartMs);
  for (auto& row : no_times) row.ts_ms.reset();
  struct Case {
    const char* name;
    std::vector<SensorPointRecord> rows;
    std::string reply;
  };
  const Case cases[] = {
      {"no rows", {}, too_few("0 of 0")},
      {"12 rows in one second", one_second, too_few("1 of 12")},
      {"no times", no_times, too_few("0 of 12")},
  };
  for (const Case& c : cases) EXPECT_EQ(run_on(c.rows), c.reply) << c.name;
}

TEST_F(WindEstimationRun, ReadsTheOverridesBeforeAnyJob) {
  const std::string prefix = "invalid args `overrides` for command `algo_wind_estimation`: ";
  // A valid source layer, so the arguments alone can cause the errors below.
  const LayerId source = source_layer(straight_east_flight(30, 5.0, kStartMs));
  const std::string id = std::to_string(source.value);
  struct Case {
    std::string args;
    std::string reply;
  };
  // Overrides must be present and be an object or an array; an array is read by position and may
  // hold at most six values, one for each field.
  const Case cases[] = {
      {R"({"sourceLayerId":)" + id + "}",
       args_error(prefix + "command algo_wind_estimation missing required key overrides")},
      {args_of(source, "null"), args_error(prefix + "invalid type: null, expected struct WindEstimationOverrides")},
      {args_of(source, R"({"minTiltDeg":"3"})"), args_error(prefix + R"(invalid type: string "3", expected f64)")},
      {args_of(source, "[1,2,3,4,5,6,7]"), args_error(prefix + "invalid length 7, expected fewer elements in array")},
  };
  for (const Case& c : cases) EXPECT_EQ(call("algo_wind_estimation", c.args), c.reply) << c.args;
  // Arguments are parsed before the job starts, so a bad one must leave no "started" event without
  // its "done".
  EXPECT_TRUE(shell->events().empty()) << "no job was started";
}

TEST_F(WindEstimationRun, OverridesReplaceSingleConfiguredValues) {
  const std::string refused = "Every window failed the heading-diversity gate (0.40)";
  struct Case {
    std::string overrides;
    bool estimates;
  };
  // A null keeps the configured value, an unknown key is ignored, and in the array form the gate
  // is the second entry. In the last case the open gate does not help, because a minimum altitude
  // of 40 still leaves no estimate.
  const Case cases[] = {
      {"{}", false},
      {R"({"headingDiversityGate":0})", true},
      {R"({"headingDiversityGate":null,"unknown":0})", false},
      {"[null,0,null,null,null,null]", true},
      {R"({"headingDiversityGate":0,"minAltitudeM":40})", false},
  };
  for (const Case& c : cases) {
    const std::string reply = run_on(one_heading_flight(100), c.overrides);
    EXPECT_EQ(reply.starts_with(R"({"ok":true,)"), c.estimates) << c.overrides << ": " << reply;
  }
  const std::string low_gate = run_on(one_heading_flight(100), R"({"headingDiversityGate":0,"minAltitudeM":40})");
  // The message prints the gate in force after the overrides, not the configured 0.40.
  EXPECT_NE(low_gate.find("gate (0.00)"), std::string::npos) << low_gate;

  WindSolverConfig configured{180, 30, 0.4, 15, 0.5, 3, 1};
  // Six different numbers make a swapped or skipped field show up. The leading 180 has no override
  // and must survive.
  EXPECT_EQ(with_overrides(configured, {1, 2, 3, 4, 5, 6}), (WindSolverConfig{180, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(with_overrides(configured, {}), configured);
}

TEST_F(WindEstimationRun, OtherFailuresWriteNothing) {
  const LayerId leaks = make_layer("L", LayerKind::Leaks);
  EXPECT_EQ(run(leaks), error_reply("Internal", "internal: wind estimation: source layer " +
                                                    std::to_string(leaks.value) + " must be a SENSOR layer (got Leaks)"));
  EXPECT_EQ(run(LayerId{99}), error_reply("Core", "core: layer not found: LayerId(99)"));

  const LayerId source = source_layer(straight_east_flight(300, 5.0, kStartMs));
  const LayerId existing = make_layer("S_wind", LayerKind::Wind);
  // Counted after "S" and "S_wind" exist, so the later total may grow only by "F" and "F_wind",
  // which the test itself makes.
  const std::size_t layer_count = layers().size();
  EXPECT_EQ(run(source), error_reply("Core", "core: layer name conflict for kind Wind: S_wind"));
  // The solver runs first: a flight without estimates says so, not the conflict.
  const LayerId flat = source_layer(one_heading_flight(100), "F");
  make_layer("F_wind", LayerKind::Wind);
  EXPECT_NE(run(flat).find("heading-diversity gate"), std::string::npos);
  EXPECT_EQ(layers().size(), layer_count + 2);
  EXPECT_TRUE(contents(existing).files.empty());
  EXPECT_EQ(with_store([&](const ProjectStore& store) { return *store.count_wind_samples(existing); }), 0);

  // Runs between the phases of the analysis and takes the active project out, then sets the same
  // one again. Even that must count as a change, so the check cannot rest on whether a project is
  // open.
  ScopedAnalysisSeams seams({.between_phases = [](AppState& shared) {
    auto project = take_active_project(shared);
    if (project && *project) (void)set_active_project(shared, std::move(**project));
  }});
  const std::size_t before = layers().size();
  // The other output name avoids the conflict with "S_wind", which would otherwise be a second
  // possible cause of failure.
  EXPECT_EQ(run(source, "{}", R"(,"outputLayerName":"elsewhere")"),
            error_reply("Internal", "internal: wind estimation: the project changed while the analysis ran"));
  EXPECT_EQ(layers().size(), before);
}

TEST_F(WindEstimationRun, TheJobIsAnnouncedWithoutATotal) {
  const LayerId source = source_layer(straight_east_flight(300, 5.0, kStartMs));
  const std::string reply = run(source, "{}", R"(,"outputLayerName":"  here  ")");
  // Fixes the order: "done" is sent before the command replies. The total is null because the job
  // announces no number of steps.
  EXPECT_EQ(record(), (std::vector<std::string>{
                          R"({"kind":"started","jobId":"J","label":"Estimating wind from SENSOR…","total":null})",
                          R"({"kind":"done","jobId":"J","success":true,"message":null})", "reply " + reply}));
  EXPECT_TRUE(layer_named("here", LayerKind::Wind));
  // JSON has no NaN, so a NaN speed becomes null just like a missing direction.
  EXPECT_EQ(decode::to_json(WindEstimationResult{LayerId{7}, "X", 3, std::numeric_limits<double>::quiet_NaN(),
                                                 std::nullopt, 500.5, 2}),
            R"({"outputLayerId":7,"outputLayerName":"X","windowCount":3,"meanSpeedMs":null,)"
            R"("meanDirectionDeg":null,"windowLengthSUsed":500.5,"attempts":2})");
}

WindWindow blowing_from(double direction_deg, double speed_ms) {
  WindWindow window;
  window.direction_deg = direction_deg;
  window.speed_ms = speed_ms;
  return window;
}

TEST(WindEstimationMeans, DirectionsAreCircularSpeedsPlain) {
  struct Case {
    std::vector<WindWindow> windows;
    double direction_deg, speed_ms;
  };
  // The first case would lean towards 100 if directions were weighted by speed. In the second a
  // plain mean would give 190 instead of 10. In the third 180 and 0 cancel out and leave 270,
  // while the speeds still average to (10 + 1 + 1) / 3 = 4.
  const Case cases[] = {
      {{blowing_from(80, 1), blowing_from(100, 9)}, 90.0, 5.0},
      {{blowing_from(350, 2), blowing_from(30, 3)}, 10.0, 2.5},
      {{blowing_from(270, 10), blowing_from(180, 1), blowing_from(0, 1)}, 270.0, 4.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(mean_wind_direction_deg(c.windows), c.direction_deg, 1e-9);
    EXPECT_DOUBLE_EQ(mean_wind_speed_ms(c.windows), c.speed_ms);
  }
}

}  // namespace
}  // namespace korv::testing
