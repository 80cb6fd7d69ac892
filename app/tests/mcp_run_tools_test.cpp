// The analysis run tools: argument records, the values handed to the runs,
// error mapping and result objects against recorders and stubs in the run
// table, then real runs on projects built here.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/mcp/tools/call_tool.hpp"
#include "app/mcp/tools/run_tools.hpp"
#include "app/tests/tile_testing.hpp"
#include "core/json.hpp"

namespace korv {
namespace {

std::string outcome_text(const ToolOutcome& outcome) {
  if (outcome) return json::to_text(*outcome);
  static constexpr const char* kKinds[] = {"UnknownTool", "InvalidArguments", "Failed", "AppFailed"};
  return std::string(kKinds[static_cast<int>(outcome.error().kind)]) + ": " + outcome.error().text;
}

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error("bad JSON in test: " + text);
  return *value;
}

std::string text_of(std::optional<double> value) { return value ? std::to_string(*value) : "none"; }

// What each run was handed, as text; every run answers `error` when set.
struct Recorder {
  std::vector<std::string> calls;
  std::optional<AppError> error;

  template <class Result>
  std::expected<Result, AppError> answer(Result result) {
    if (error) return std::unexpected(*error);
    return result;
  }

  AnalysisRuns runs() {
    AnalysisRuns runs;
    runs.lateral_correction = [this](AppState&, const LateralCorrectionArgs& args) {
      calls.push_back("lateral " + std::to_string(args.source_layer_id.value) + " " +
                      args.output_layer_name.value_or("none") + " " + (args.skip_invalid ? "true" : "false"));
      LateralCorrectionResult result;
      result.output_layer_id = LayerId{7};
      result.output_layer_name = "S_corrected";
      result.row_count = 5;
      result.mean_offset_m = std::numeric_limits<double>::quiet_NaN();
      result.max_offset_m = 1.5;
      result.mean_bearing_deg = 90.0;
      return answer(result);
    };
    runs.leak_detection = [this](AppState&, const LeakRunArgs& args) {
      const auto id = [](const std::optional<LayerId>& layer) {
        return layer ? std::to_string(layer->value) : std::string("none");
      };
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
      const std::optional<std::uint32_t> planes = args.overrides ? args.overrides->n_planes : std::nullopt;
      calls.push_back("plume " + std::to_string(args.source_layer_id.value) + " " +
                      std::to_string(args.wind_layer_id.value) + " " + std::to_string(args.plume_layer_id.value) +
                      " nPlanes " + (planes ? std::to_string(*planes) : "none"));
      PlumeQResult result;
      result.plume_layer_id = LayerId{3};
      result.plume_layer_name = "P";
      result.wind_speed_ms = 4.0;
      result.wind_direction_deg = 270.0;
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

class RunToolStubTest : public testing::TileProjectTest {
 protected:
  RunToolStubTest() { layer("S"); }

  ToolOutcome call(const std::string& name, const std::string& arguments) {
    return call_tool(name, parsed(arguments), state, nullptr);
  }

  std::string layers() { return outcome_text(call("list_layers", "{}")); }

  Recorder recorder;
  ScopedAnalysisRuns runs{recorder.runs()};
};

TEST_F(RunToolStubTest, RefusedArgumentsNeverReachTheRun) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* message;
  };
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
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(layers(), before);
}

TEST_F(RunToolStubTest, EachRunReceivesTheDecodedValues) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* received;
  };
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
    recorder.calls.clear();
    ASSERT_TRUE(call(c.tool, c.arguments).has_value());
    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.received});
  }
}

TEST_F(RunToolStubTest, OnlyARunsOwnPrefixKeepsItsMessageBare) {
  struct Case {
    const char* tool;
    AppError error;
    const char* answer;
  };
  const char* kLateral = "lateral correction: source layer 4 must be a SENSOR layer (got Wind)";
  const char* kNoLeaks = "Leak detection produced no leaks for layer \"S\": nothing";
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
    const std::string arguments = std::string(c.tool) == "run_plume_q"
                                      ? R"({"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3})"
                                      : R"({"sourceLayerId":4})";
    EXPECT_EQ(outcome_text(call(c.tool, arguments)), c.answer);
  }
}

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
    EXPECT_TRUE(outcome->is_object());
  }
}

}  // namespace
}  // namespace korv
