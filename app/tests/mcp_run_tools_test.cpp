// The analysis run tools: argument records, the values handed to the runs,
// error mapping and result objects against recorders and stubs in the run
// table, then real runs on projects built here.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/analysis/analysis.hpp"
#include "app/jobs.hpp"
#include "app/mcp/tools/call_tool.hpp"
#include "app/mcp/tools/run_tools.hpp"
#include "app/tests/analysis_testing.hpp"
#include "app/tests/run_survey.hpp"
#include "app/tests/tile_testing.hpp"
#include "core/json.hpp"
#include "storage/wind_samples.hpp"

namespace korv {
namespace {

// Puts both outcomes into one string, so that a table can hold the expected text. The names are
// picked by the numeric value of the error kind, so their order must match the enum: a kind added
// in the middle would shift the labels.
std::string outcome_text(const ToolOutcome& outcome) {
  if (outcome) return json::to_text(*outcome);
  static constexpr const char* kKinds[] = {"UnknownTool", "InvalidArguments", "Failed", "AppFailed"};
  return std::string(kKinds[static_cast<int>(outcome.error().kind)]) + ": " + outcome.error().text;
}

// Throws on malformed text, so a typing mistake in a test's own JSON shows up as such and not as a
// refusal by the tool.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error("bad JSON in test: " + text);
  return *value;
}

// Uses std::to_string, which prints six decimals: 250 becomes "250.000000", the form the expected
// leak line has to use.
std::string text_of(std::optional<double> value) { return value ? std::to_string(*value) : "none"; }

// What each run was handed, as text; every run answers `error` when set.
struct Recorder {
  std::vector<std::string> calls;
  // While this is set, each run still records its call but answers with the error. It stays set
  // until a test changes it.
  std::optional<AppError> error;

  template <class Result>
  std::expected<Result, AppError> answer(Result result) {
    // The template lets the four runs share this switch although their result types differ.
    if (error) return std::unexpected(*error);
    return result;
  }

  // The lambdas keep a pointer to this recorder, so it must stay where it is and outlive the table
  // built here.
  AnalysisRuns runs() {
    AnalysisRuns runs;
    // The call is noted before the answer is chosen, so a test can tell a run that failed from one
    // that was never reached.
    runs.lateral_correction = [this](AppState&, const LateralCorrectionArgs& args) {
      calls.push_back("lateral " + std::to_string(args.source_layer_id.value) + " " +
                      args.output_layer_name.value_or("none") + " " + (args.skip_invalid ? "true" : "false"));
      LateralCorrectionResult result;
      result.output_layer_id = LayerId{7};
      result.output_layer_name = "S_corrected";
      result.row_count = 5;
      // JSON has no NaN, so this field checks that such a mean comes out as null. The skipped
      // count is left at its default, which the expected object shows as 0.
      result.mean_offset_m = std::numeric_limits<double>::quiet_NaN();
      result.max_offset_m = 1.5;
      result.mean_bearing_deg = 90.0;
      return answer(result);
    };
    runs.leak_detection = [this](AppState&, const LeakRunArgs& args) {
      const auto id = [](const std::optional<LayerId>& layer) {
        return layer ? std::to_string(layer->value) : std::string("none");
      };
      // Compares the overrides with a fresh record that has the same threshold and nothing else.
      // They are equal just when the other fields are unset, which spares the test from listing
      // each one and also covers fields added later, as long as the comparison does.
      calls.push_back("leak " + std::to_string(args.source_layer_id.value) + " " + id(args.wind_layer_id) + " " +
                      id(args.boundary_layer_id) + " " + args.output_layer_name.value_or("none") + " " +
                      text_of(args.overrides.threshold_ppm_m) + " " +
                      (args.overrides == LeakDetectionOverrides{.threshold_ppm_m = args.overrides.threshold_ppm_m}
                           ? "rest unset"
                           : "rest set"));
      LeakDetectionResult result;
      result.output_layer_id = LayerId{8};
      result.output_layer_name = "S_leaks_300";
      result.leak_count = 2;
      return answer(result);
    };
    runs.plume_q = [this](AppState&, const PlumeQRunArgs& args) {
      // Missing overrides and overrides without a plane count both end up as "none", so the
      // recorded line does not tell them apart.
      const std::optional<std::uint32_t> planes = args.overrides ? args.overrides->n_planes : std::nullopt;
      calls.push_back("plume " + std::to_string(args.source_layer_id.value) + " " +
                      std::to_string(args.wind_layer_id.value) + " " + std::to_string(args.plume_layer_id.value) +
                      " nPlanes " + (planes ? std::to_string(*planes) : "none"));
      PlumeQResult result;
      result.plume_layer_id = LayerId{3};
      result.plume_layer_name = "P";
      result.wind_speed_ms = 4.0;
      result.wind_direction_deg = 270.0;
      // One shape with a rate and one with an error cover the two ways a shape can end. The fields
      // left alone show that unset values appear in the result as null and are not dropped.
      PlumeShapeQ good;
      good.idx = 0;
      good.name = "a";
      good.q_kg_per_hour = 12.5;
      PlumeShapeQ failed;
      failed.idx = 1;
      failed.error = "too small";
      result.shapes = {good, failed};
      return answer(result);
    };
    runs.track_segmentation = [this](AppState&, LayerId source, const std::optional<std::string>& name,
                                     const TrackSegmentationParams& p) {
      std::string line = "track " + std::to_string(source.value) + " " + name.value_or("none");
      // The doubles are written as JSON numbers and not with std::to_string, so 1.1 stays "1.1"
      // and a whole 2 reads "2.0". The order in this list is the order of the numbers in the
      // expected lines.
      for (double v : {p.heading_min_deviation_deg, p.heading_max_deviation_deg, p.phase_min_deviation_m,
                       p.phase_max_deviation_m, p.offset_max_overlap_m, p.scan_line_gap_fill_tolerance}) {
        line += " " + json::to_text(json::Value(v));
      }
      line += " " + std::to_string(p.min_pattern_scan_lines) + " " + json::to_text(json::Value(p.decimation_step_m));
      calls.push_back(line);
      TrackSegmentationResult result;
      result.output_layer_id = LayerId{9};
      result.output_layer_name = "S_tracks";
      result.row_count = 10;
      result.unclassified_count = 2;
      result.file_count = 1;
      return answer(result);
    };
    return runs;
  }
};

// Replaces the analysis runs with the recorder's, so these tests cover what happens around a run:
// decoding before it, and the mapping of its error or result after it.
class RunToolStubTest : public testing::TileProjectTest {
 protected:
  RunToolStubTest() { layer("S"); }

  // Passes no shell, so the stubbed calls have to work without a window beside them.
  ToolOutcome call(const std::string& name, const std::string& arguments) {
    return call_tool(name, parsed(arguments), state, nullptr);
  }

  std::string layers() { return outcome_text(call("list_layers", "{}")); }

  Recorder recorder;
  // Must be declared after the recorder: it is then destroyed first, and the lambdas that point at
  // the recorder are out of the run table before it goes.
  ScopedAnalysisRuns runs{recorder.runs()};
};

TEST_F(RunToolStubTest, RefusedArgumentsNeverReachTheRun) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* message;
  };
  // An explicit null is not the same as a missing field: skipInvalid and overrides may be left out
  // but refuse null. A record may also come as an array by position, and [1] is then too short for
  // the eight fields of the track overrides.
  const Case cases[] = {
      {"run_lateral_correction", R"({"sourceLayerId":4,"skipInvalid":null})", "invalid type: null, expected a boolean"},
      {"run_lateral_correction", "{}", "missing field `sourceLayerId`"},
      {"run_leak_detection", R"({"sourceLayerId":4,"overrides":null})",
       "invalid type: null, expected struct LeakDetectionOverrides"},
      {"run_leak_detection", R"({"sourceLayerId":4,"overrides":{"dbscanEpsM":1,"dbscanEpsM":2}})",
       "duplicate field `dbscanEpsM`"},
      {"run_plume_q", R"({"sourceLayerId":1,"windLayerId":2})", "missing field `plumeLayerId`"},
      {"run_plume_q", R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3,"overrides":null})",
       "invalid type: null, expected struct PlumeOverrides"},
      {"run_track_segmentation", R"({"sourceLayerId":4,"overrides":{"minPatternScanLines":2.5}})",
       "invalid type: floating point `2.5`, expected u32"},
      {"run_track_segmentation", R"({"sourceLayerId":4,"overrides":{"minPatternScanLines":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"run_track_segmentation", R"({"sourceLayerId":4,"overrides":[1]})",
       "invalid length 1, expected struct TrackSegmentationOverrides with 8 elements"},
  };
  const std::string before = layers();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    EXPECT_EQ(outcome_text(call(c.tool, c.arguments)), std::string("InvalidArguments: ") + c.message);
  }
  // The two checks together show that decoding comes first: no run was called, and the list of
  // layers still reads as it did before.
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(layers(), before);
}

TEST_F(RunToolStubTest, EachRunReceivesTheDecodedValues) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* received;
  };
  // Covers the lenient side of decoding: [4] fills the first field by position, null is accepted
  // for optional fields, and the unknown key "zz" is ignored. Plane counts of 0 and 20000 arrive
  // unchanged, so any limit on them is the run's concern and not the decoder's.
  const Case cases[] = {
      {"run_lateral_correction", R"({"sourceLayerId":4})", "lateral 4 none true"},
      {"run_lateral_correction", "[4]", "lateral 4 none true"},
      {"run_lateral_correction", R"({"sourceLayerId":4,"outputLayerName":null,"skipInvalid":false})",
       "lateral 4 none false"},
      {"run_leak_detection", R"({"sourceLayerId":4,"windLayerId":null})", "leak 4 none none none none rest unset"},
      {"run_leak_detection", R"({"sourceLayerId":4})", "leak 4 none none none none rest unset"},
      {"run_leak_detection", R"({"sourceLayerId":4,"outputLayerName":"X","overrides":{"thresholdPpmM":250,"zz":1}})",
       "leak 4 none none X 250.000000 rest unset"},
      {"run_plume_q", R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3,"overrides":{"nPlanes":0}})",
       "plume 1 2 3 nPlanes 0"},
      {"run_plume_q", R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3,"overrides":{"nPlanes":20000}})",
       "plume 1 2 3 nPlanes 20000"},
      {"run_track_segmentation", R"({"sourceLayerId":4,"overrides":{"decimationStepM":5}})",
       "track 4 none 2.0 4.0 1.0 2.0 2.0 1.1 4 5.0"},
      {"run_track_segmentation", R"({"sourceLayerId":4})", "track 4 none 2.0 4.0 1.0 2.0 2.0 1.1 4 1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // Emptied for each case, because the comparison below expects exactly one line: a second run
    // started by mistake would fail it too.
    recorder.calls.clear();
    ASSERT_TRUE(call(c.tool, c.arguments).has_value());
    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.received});
  }
}

// An internal error is passed on bare, as Failed, when its message begins with the prefix of the
// run that was called. Otherwise it becomes AppFailed and keeps its "internal: " label.
TEST_F(RunToolStubTest, OnlyARunsOwnPrefixKeepsItsMessageBare) {
  struct Case {
    const char* tool;
    AppError error;
    const char* answer;
  };
  const char* kLateral = "lateral correction: source layer 4 must be a SENSOR layer (got Wind)";
  const char* kNoLeaks = "Leak detection produced no leaks for layer \"S\": nothing";
  // The same lateral message is bare from its own tool and labelled from the track tool. The match
  // is exact, including case and colon: "plume: ..." counts, while "Plume: x" and "plume x" do
  // not. A missing project is Failed for its kind, with no prefix needed.
  const Case cases[] = {
      {"run_lateral_correction", AppError::internal(kLateral),
       "Failed: lateral correction: source layer 4 must be a SENSOR layer (got Wind)"},
      {"run_track_segmentation", AppError::internal(kLateral),
       "AppFailed: internal: lateral correction: source layer 4 must be a SENSOR layer (got Wind)"},
      {"run_leak_detection", AppError::internal(kNoLeaks),
       "AppFailed: internal: Leak detection produced no leaks for layer \"S\": nothing"},
      {"run_leak_detection", AppError::internal("leak detection: the project changed while the analysis ran"),
       "Failed: leak detection: the project changed while the analysis ran"},
      {"run_plume_q", AppError::internal("plume: layer has no polygon yet — draw one on the map first"),
       "Failed: plume: layer has no polygon yet — draw one on the map first"},
      {"run_plume_q", AppError::internal("Plume: x"), "AppFailed: internal: Plume: x"},
      {"run_plume_q", AppError::internal("plume x"), "AppFailed: internal: plume x"},
      {"run_track_segmentation", AppError::internal("track segmentation: no rows"),
       "Failed: track segmentation: no rows"},
      {"run_leak_detection", AppError::NoActiveProject{}, "Failed: no project is currently open in the app"},
      {"run_lateral_correction", AppError::Core{CoreError(CoreError::LayerNotFound{LayerId{99}})},
       "AppFailed: core: layer not found: LayerId(99)"},
      {"run_plume_q", AppError::Cancelled{}, "AppFailed: cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    recorder.error = c.error;
    // The arguments must decode, or the run that returns the error would never be reached. The
    // plume run needs three layer ids where the others need one.
    const std::string arguments = std::string(c.tool) == "run_plume_q"
                                      ? R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3})"
                                      : R"({"sourceLayerId":4})";
    EXPECT_EQ(outcome_text(call(c.tool, arguments)), c.answer);
  }
}

// Keys are sorted by byte value, so capitals come before small letters: nPlanesTotal stands before
// name, because "P" is 0x50 and "a" is 0x61. A result that kept the order of its struct would fail
// these comparisons.
TEST_F(RunToolStubTest, ResultsAreObjectsKeyedInByteOrder) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* answer;
  };
  const Case cases[] = {
      {"run_lateral_correction", R"({"sourceLayerId":4})",
       R"({"maxOffsetM":1.5,"meanBearingDeg":90.0,"meanOffsetM":null,"outputLayerId":7,)"
       R"("outputLayerName":"S_corrected","rowCount":5,"skippedCount":0})"},
      {"run_leak_detection", R"({"sourceLayerId":4})",
       R"({"leakCount":2,"outputLayerId":8,"outputLayerName":"S_leaks_300","windDirectionDeg":null,)"
       R"("windSpeedMs":null})"},
      {"run_plume_q", R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3})",
       R"({"plumeLayerId":3,"plumeLayerName":"P","shapes":[)"
       R"({"backgroundPpmM":null,"error":null,"idx":0,"maxQKgPerHour":null,"meanQKgPerHour":null,)"
       R"("minQKgPerHour":null,"nPlanesTotal":0,"nPlanesWithSignal":0,"name":"a",)"
       R"("polygonDownwindExtentM":null,"qKgPerHour":12.5,"spreadPct":null},)"
       R"({"backgroundPpmM":null,"error":"too small","idx":1,"maxQKgPerHour":null,"meanQKgPerHour":null,)"
       R"("minQKgPerHour":null,"nPlanesTotal":0,"nPlanesWithSignal":0,"name":null,)"
       R"("polygonDownwindExtentM":null,"qKgPerHour":null,"spreadPct":null}],)"
       R"("windDirectionDeg":270.0,"windSpeedMs":4.0})"},
      {"run_track_segmentation", R"({"sourceLayerId":4})",
       R"({"fileCount":1,"outputLayerId":9,"outputLayerName":"S_tracks","patternCount":0,"rowCount":10,)"
       R"("scanLineCount":0,"unclassifiedCount":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const ToolOutcome outcome = call(c.tool, c.arguments);
    EXPECT_EQ(outcome_text(outcome), c.answer);
    ASSERT_TRUE(outcome.has_value());
    // The text alone would not catch a result that was built as a JSON string, so the type is
    // checked as well.
    EXPECT_TRUE(outcome->is_object());
  }
}

// The survey as a project: layer 1 "S" (sensor), 2 "W" (wind from the west
// at 3 m/s), 3 "P" (the two plume shapes). Each tool is called as the
// server calls it, with the window's shell beside it.
class RunToolRealTest : public testing::AnalysisFixture {
 protected:
  // The layers must be made in this order, since the tests write the ids 1, 2 and 3 straight into
  // their arguments.
  RunToolRealTest() {
    open_project();
    source = source_layer(survey);
    const LayerId wind = make_layer("W", LayerKind::Wind);
    const LayerId plumes = make_layer("P", LayerKind::Plumes);
    with_store([&](const ProjectStore& store) {
      auto write = SourceFileWrite::begin(store, {"/data/wind.csv", "wind.csv", wind, {}, {}}, LayerKind::Wind);
      WindSampleRecord sample;
      sample.lat = testing::kSurveyOriginLat;
      sample.lon = testing::kSurveyOriginLon;
      sample.speed_ms = 3.0;
      sample.direction_deg = 270.0;
      // The conditions stop at the first failure, so the commit is reached just when the row was
      // written. Throwing here ends the test in its setup, before a missing wind layer could look
      // like a fault in a run.
      if (!write || !write->sink().write_wind_row(sample) || !std::move(*write).commit()) {
        throw std::runtime_error("wind layer");
      }
      for (const PlumeRow& shape : testing::run_survey_shapes()) {
        if (!store.add_drawn_plume(plumes, shape)) throw std::runtime_error("add_drawn_plume");
      }
      return 0;
    });
  }

  // Unlike the stub tests, this hands over a shell, so that anything a run sends to the window is
  // recorded there and can be checked.
  ToolOutcome tool(const std::string& name, const std::string& arguments) {
    return call_tool(name, parsed(arguments), state, shell.get());
  }

  // Throws when the listing fails, because the comparisons before and after a run would mean
  // nothing without it.
  json::Value listed() {
    const ToolOutcome list = tool("list_layers", "{}");
    if (!list) throw std::runtime_error("list_layers: " + list.error().text);
    return *list;
  }

  // Kept for its size as well as for filling layer 1: rows written plus rows left out have to add
  // up to it.
  const std::vector<SensorPointRecord> survey = testing::run_survey_rows();
  LayerId source{0};
};

TEST_F(RunToolRealTest, EachRunWritesWhatListLayersThenShowsAndSendsNothing) {
  struct Case {
    const char* tool;
    std::string arguments;
    std::string failure;     // the answer of a refused run; empty when it succeeds
    const char* layer;       // the new layer, as list_layers shows it
    const char* kind;
    const char* count_key;   // the result's count of the layer's rows
    const char* rest_key;    // rows read but not written: count + rest = the source's rows
  };
  // This text begins with "Leak" and not with the run's own lower-case prefix, so it arrives as
  // AppFailed with its "internal: " label.
  const std::string leak_refusal =
      "AppFailed: internal: Leak detection produced no leaks for layer \"S\": no rows exceed the threshold "
      "(1000000.0 ppm·m). Lower `thresholdPpmM` or check the source data has values in the expected range.";
  // A blank output name falls back to the default S_leaks_300, and " X " is trimmed to X. The last
  // plume case names layer 1, a sensor layer, as its plume layer and is refused before anything is
  // computed.
  const Case cases[] = {
      {"run_leak_detection", R"({"sourceLayerId":1,"outputLayerName":"  "})", "", "S_leaks_300", "leaks",
       "leakCount", nullptr},
      {"run_leak_detection", R"({"sourceLayerId":1,"outputLayerName":" X "})", "", "X", "leaks", "leakCount",
       nullptr},
      {"run_leak_detection", R"({"sourceLayerId":1,"overrides":{"thresholdPpmM":1000000}})", leak_refusal, nullptr,
       nullptr, nullptr, nullptr},
      {"run_lateral_correction", R"({"sourceLayerId":1})", "", "S_corrected", "sensor", "rowCount", "skippedCount"},
      {"run_track_segmentation", R"({"sourceLayerId":1})", "", "S_tracks", "sensor", "rowCount",
       "unclassifiedCount"},
      {"run_plume_q", R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3})", "", nullptr, nullptr, nullptr,
       nullptr},
      {"run_plume_q", R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":1})",
       "Failed: plume: plume layer 1 must be a PLUMES layer (got Sensor)", nullptr, nullptr, nullptr, nullptr},
  };
  // While a run computes, no job is registered; none is ever started.
  int paused = 0;
  int jobs_started = 0;
  // The hooks count instead of failing at once: before_run would fire if a tool went through the
  // job system, and between_phases fires after the computing and before the writing, which is when
  // a registered job would be visible.
  ScopedAnalysisSeams seams({
      .before_run = [&](AppState&, const std::string&) { ++jobs_started; },
      .between_phases =
          [&](AppState& shared) {
            ++paused;
            EXPECT_TRUE((*shared.jobs->lock_for_testing().lock()).empty()) << "a job is registered mid-run";
          },
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // Taken anew for each case, since the project is shared and the layers written by earlier
    // cases stay in it.
    const json::Value before = listed();
    const ToolOutcome outcome = tool(c.tool, c.arguments);
    if (!c.failure.empty()) {
      EXPECT_EQ(outcome_text(outcome), c.failure);
      // Compares the whole listing and not just its length, so a refused run may not rename or
      // alter an existing layer either.
      EXPECT_EQ(listed(), before) << "no layer is written";
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome_text(outcome);
    const json::Value& result = *outcome;
    ASSERT_TRUE(result.is_object());
    // A null layer marks the plume run, which returns its rates in the result and adds no layer to
    // the list.
    if (!c.layer) {
      // The plume run: one rate for the square, an error for the point.
      const json::Value& shapes = result["shapes"];
      ASSERT_EQ(shapes.size(), 2u) << result.dump();
      EXPECT_TRUE(shapes[0]["qKgPerHour"].is_number()) << shapes[0].dump();
      EXPECT_TRUE(shapes[0]["error"].is_null()) << shapes[0].dump();
      EXPECT_TRUE(shapes[1]["error"].is_string()) << shapes[1].dump();
      EXPECT_TRUE(shapes[1]["qKgPerHour"].is_null()) << shapes[1].dump();
      EXPECT_EQ(listed().size(), before.size());
      continue;
    }
    EXPECT_EQ(result["outputLayerName"], c.layer);
    const std::uint64_t count = result[c.count_key].get<std::uint64_t>();
    EXPECT_GT(count, 0u);
    // No row may vanish without being counted: a corrected or segmented layer holds the source's
    // rows minus those reported as skipped or unclassified. The leak cases have no such key, since
    // rows that belong to no leak are not reported.
    if (c.rest_key) EXPECT_EQ(count + result[c.rest_key].get<std::uint64_t>(), survey.size());
    const json::Value layers = listed();
    ASSERT_EQ(layers.size(), before.size() + 1);
    // The new layer is expected at the end of the list, and its id, name, kind and row count are
    // held against what the run reported.
    const json::Value& made = layers.back();
    EXPECT_EQ(made["id"], result["outputLayerId"]);
    EXPECT_EQ(made["name"], c.layer);
    EXPECT_EQ(made["kind"], c.kind);
    EXPECT_EQ(made["rowCount"].get<std::uint64_t>(), count);
  }
  // Two leak runs, the lateral correction, the track segmentation and the plume run make five. The
  // run with the huge threshold and the one with the wrong layer kind are refused before they get
  // to this point.
  EXPECT_EQ(paused, 5) << "every run that reached its write phase";
  EXPECT_EQ(jobs_started, 0);
  // The shell would have received progress events if the run had reported like one started from
  // the window. The empty job table after it shows that nothing was left behind either.
  for (const FakeShell::Entry& event : shell->events()) EXPECT_NE(event.name, kProgressEventName) << event.json;
  EXPECT_TRUE((*state->jobs->lock_for_testing().lock()).empty());
}

TEST_F(RunToolRealTest, AnotherToolIsAnsweredWhileARunComputes) {
  // Paused between its phases, a run holds no project lock: list_layers on
  // another thread answers, without the layer not yet written.
  for (const auto& [tool_name, layer] : {std::pair{"run_lateral_correction", "S_corrected"},
                                         std::pair{"run_leak_detection", "S_leaks_300"},
                                         std::pair{"run_track_segmentation", "S_tracks"}}) {
    SCOPED_TRACE(tool_name);
    // Kept out here: were the lock held, the call could only end after the run.
    std::future<std::string> other;
    // This text stays in place if the listing does not answer within its 60 seconds, and the check
    // of the first characters then fails and prints it.
    std::string during = "<no answer>";
    ScopedAnalysisSeams seams({.between_phases = [&](AppState&) {
      // The listing needs a thread of its own. The hook runs inside the analysis call, so a direct
      // call could block for good if the run still held the project's lock.
      other = std::async(std::launch::async, [&] { return outcome_text(tool("list_layers", "{}")); });
      if (other.wait_for(std::chrono::seconds(60)) == std::future_status::ready) during = other.get();
    }});
    const ToolOutcome outcome = tool(tool_name, R"({"sourceLayerId":1})");
    ASSERT_TRUE(outcome.has_value()) << outcome_text(outcome);
    EXPECT_TRUE(during.starts_with(R"([{"id":1,)")) << "list_layers answered mid-run: " << during;
    // Absent during the run and present after it: the pair shows that the layer appears with the
    // write phase, and that the listing made in between was not delayed until the run had ended.
    EXPECT_EQ(during.find(layer), std::string::npos) << during;
    EXPECT_NE(outcome_text(tool("list_layers", "{}")).find(std::string("\"name\":\"") + layer + "\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace korv
