#pragma once

// Wind estimation as a run: the wind of a sensor layer's flight, solved from
// the drone's attitude and track, written as a new wind layer
// ("{source}_wind" unless named) of one averaged sample with its rose. The
// command algo_wind_estimation runs it as a job.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/wind.hpp"
#include "app/bus.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/config.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/wind_samples.hpp"

namespace korv {

// Each set field replaces the same-named value of the project's wind_solver
// section for one run. The window length has no field: the run sets it.
struct WindEstimationOverrides {
  std::optional<double> window_step_s;
  std::optional<double> heading_diversity_gate;
  std::optional<double> min_altitude_m;
  std::optional<double> min_ground_speed_ms;
  std::optional<double> min_tilt_deg;
  std::optional<double> wind_speed_correction;

  friend bool operator==(const WindEstimationOverrides&, const WindEstimationOverrides&) = default;
};

inline auto describe(decode::Tag<WindEstimationOverrides>) {
  using R = WindEstimationOverrides;
  return decode::lenient_record(
      "WindEstimationOverrides", decode::field("windowStepS", &R::window_step_s),
      decode::field("headingDiversityGate", &R::heading_diversity_gate),
      decode::field("minAltitudeM", &R::min_altitude_m),
      decode::field("minGroundSpeedMs", &R::min_ground_speed_ms),
      decode::field("minTiltDeg", &R::min_tilt_deg),
      decode::field("windSpeedCorrection", &R::wind_speed_correction));
}

// `config` with the set overrides in place.
WindSolverConfig with_overrides(WindSolverConfig config, const WindEstimationOverrides& overrides);

struct WindEstimationArgs {
  LayerId source_layer_id{0};
  std::optional<std::string> output_layer_name;
  WindEstimationOverrides overrides;
};

struct WindEstimationResult {
  LayerId output_layer_id{0};
  std::string output_layer_name;
  std::uint32_t window_count = 0;  // of the last attempt
  std::optional<double> mean_speed_ms;
  std::optional<double> mean_direction_deg;  // blowing from
  double window_length_s_used = 0.0;         // unrounded, as halved
  std::uint32_t attempts = 0;                // 1 to 4
};

inline auto describe(decode::Tag<WindEstimationResult>) {
  using R = WindEstimationResult;
  return decode::strict_record(
      "WindEstimationResult", decode::field("outputLayerId", &R::output_layer_id),
      decode::field("outputLayerName", &R::output_layer_name),
      decode::field("windowCount", &R::window_count),
      decode::field("meanSpeedMs", &R::mean_speed_ms),
      decode::field("meanDirectionDeg", &R::mean_direction_deg),
      decode::field("windowLengthSUsed", &R::window_length_s_used),
      decode::field("attempts", &R::attempts));
}

// Reads the source's rows once, solves with a window as long as the flight,
// halving it while nothing comes out (four attempts at most, none below
// 30 s), then writes the wind layer into the same project. The refusals are
// Internal texts; nothing is written before the solver has run.
std::expected<WindEstimationResult, AppError> run_wind_estimation(
    AppState& state, LayerId source_layer_id, const std::optional<std::string>& output_layer_name,
    const WindEstimationOverrides& overrides);

// Over windows, at least one: the circular mean of the directions, every
// window alike whatever its speed, in [0, 360); the plain mean of the speeds.
double mean_wind_direction_deg(const std::vector<WindWindow>& windows);
double mean_wind_speed_ms(const std::vector<WindWindow>& windows);

// The run's one sample through the sink.
std::expected<void, AppError> write_wind_estimate_rows(IngestSink& sink, const WindSampleRecord& sample);

// The run inside the analysis job ("Estimating wind from SENSOR…", no total).
std::expected<WindEstimationResult, AppError> algo_wind_estimation_job(
    std::shared_ptr<Shell> app, AppState& state, const WindEstimationArgs& args);

// algo_wind_estimation {sourceLayerId, outputLayerName?, overrides}.
std::vector<CommandRow> wind_estimation_command_rows();

}  // namespace korv
