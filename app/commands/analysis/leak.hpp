#pragma once

// Leak detection as a run: the readings of a sensor layer above a threshold,
// clustered, weighted by the wind and clipped to sector polygons, written
// as a leaks layer with one row per leak ("{source}_leaks_{threshold}"
// unless named). The command algo_leak_detection runs it as a job; the
// assistant server calls run_leak_detection itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/leak/detect_leaks.hpp"
#include "app/bus.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/config.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "core/run_overrides.hpp"
#include "storage/ingest_sink.hpp"

namespace korv {

struct LeakRunArgs {
  LayerId source_layer_id{0};
  std::optional<LayerId> wind_layer_id;      // none: no wind
  std::optional<LayerId> boundary_layer_id;  // none: no sector clip
  std::optional<std::string> output_layer_name;
  LeakDetectionOverrides overrides;  // unset fields keep the project's values
};

struct LeakDetectionResult {
  LayerId output_layer_id{0};
  std::string output_layer_name;
  std::uint32_t leak_count = 0;
  // The run's mean wind, when it was used.
  std::optional<double> wind_direction_deg;
  std::optional<double> wind_speed_ms;
};

inline auto describe(decode::Tag<LeakDetectionResult>) {
  using R = LeakDetectionResult;
  return decode::strict_record(
      "LeakDetectionResult", decode::field("outputLayerId", &R::output_layer_id),
      decode::field("outputLayerName", &R::output_layer_name),
      decode::field("leakCount", &R::leak_count),
      decode::field("windDirectionDeg", &R::wind_direction_deg),
      decode::field("windSpeedMs", &R::wind_speed_ms));
}

// Each parameter from the overrides where set, else from the configuration.
LeakDetectionConfig merge_leak_detection_overrides(const LeakDetectionConfig& config,
                                                   const LeakDetectionOverrides& overrides);

// Reads every row of the source in idx order, with the wind samples and
// sector polygons asked for, detects with no lock held, then writes the
// leaks layer into the same project. The refusals are Internal texts
// beginning "leak detection: ", or "Leak detection produced no leaks for
// layer …" with the reason when nothing was found.
std::expected<LeakDetectionResult, AppError> run_leak_detection(AppState& state,
                                                                const LeakRunArgs& args);

// One row per leak at its centroid, the peak as its value and the cluster's
// facts as extras; the first store error ends it.
std::expected<void, AppError> write_leak_rows(IngestSink& sink, const std::vector<DetectedLeak>& leaks,
                                              LayerId source_layer_id);

// The run inside the analysis job ("Running leak detection…", total 6).
std::expected<LeakDetectionResult, AppError> algo_leak_detection_job(std::shared_ptr<Shell> app,
                                                                     AppState& state,
                                                                     const LeakRunArgs& args);

// The `overrides` argument: absent or null overrides nothing.
std::expected<LeakDetectionOverrides, Reply> leak_detection_overrides_from_args(const CommandCall& call);

// algo_leak_detection {sourceLayerId, windLayerId?, boundaryLayerId?,
// outputLayerName?, overrides?}.
std::vector<CommandRow> leak_detection_command_rows();

}  // namespace korv
