#pragma once

// The analysis run tools: their argument records and the runs they call,
// held in one table so tests can put recorders and stubs in their place.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/commands/analysis/lateral_correction.hpp"
#include "app/commands/analysis/leak.hpp"
#include "app/commands/analysis/plume_run.hpp"
#include "app/commands/analysis/track_segmentation.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/run_overrides.hpp"

namespace korv {

// The lateral correction tool's arguments: the run's own record.
using LateralCorrectionRunArgs = LateralCorrectionArgs;

inline auto describe(decode::Tag<LateralCorrectionArgs>) {
  using R = LateralCorrectionArgs;
  return decode::lenient_record(
      "LateralCorrectionRunArgs", decode::field("sourceLayerId", &R::source_layer_id),
      decode::field("outputLayerName", &R::output_layer_name, std::nullopt),
      decode::field("skipInvalid", &R::skip_invalid, true));
}

inline auto describe(decode::Tag<LeakRunArgs>) {
  using R = LeakRunArgs;
  return decode::lenient_record(
      "LeakRunArgs", decode::field("sourceLayerId", &R::source_layer_id),
      decode::field("windLayerId", &R::wind_layer_id, std::nullopt),
      decode::field("boundaryLayerId", &R::boundary_layer_id, std::nullopt),
      decode::field("outputLayerName", &R::output_layer_name, std::nullopt),
      decode::field("overrides", &R::overrides, LeakDetectionOverrides{}));
}

// The plume tool's arguments as decoded: null overrides are refused, so
// they are held whole here and handed on as the run's record.
struct PlumeQToolArgs {
  LayerId source_layer_id{0};
  LayerId wind_layer_id{0};
  LayerId plume_layer_id{0};
  PlumeOverrides overrides;
};

inline auto describe(decode::Tag<PlumeQToolArgs>) {
  using R = PlumeQToolArgs;
  return decode::lenient_record(
      "PlumeQRunArgs", decode::field("sourceLayerId", &R::source_layer_id),
      decode::field("windLayerId", &R::wind_layer_id),
      decode::field("plumeLayerId", &R::plume_layer_id),
      decode::field("overrides", &R::overrides, PlumeOverrides{}));
}

// The four runs the tools call; production holds the analysis runs.
struct AnalysisRuns {
  std::function<std::expected<LateralCorrectionResult, AppError>(AppState&, const LateralCorrectionArgs&)>
      lateral_correction;
  std::function<std::expected<LeakDetectionResult, AppError>(AppState&, const LeakRunArgs&)> leak_detection;
  std::function<std::expected<PlumeQResult, AppError>(AppState&, const PlumeQRunArgs&)> plume_q;
  std::function<std::expected<TrackSegmentationResult, AppError>(
      AppState&, LayerId, const std::optional<std::string>&, const TrackSegmentationParams&)>
      track_segmentation;
};

// The production runs.
AnalysisRuns production_analysis_runs();

// Puts `runs` in place of the table for its lifetime; tests only.
class ScopedAnalysisRuns {
 public:
  explicit ScopedAnalysisRuns(AnalysisRuns runs);
  ~ScopedAnalysisRuns();
  ScopedAnalysisRuns(const ScopedAnalysisRuns&) = delete;
  ScopedAnalysisRuns& operator=(const ScopedAnalysisRuns&) = delete;

 private:
  AnalysisRuns previous_;
};

}  // namespace korv
