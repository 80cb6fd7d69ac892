/*
 * Turns the attitude and track rows of one sensor layer into a single averaged wind sample, stored
 * as a new wind layer. The command handler decodes its arguments and hands a job to the bus, and
 * that job calls run_wind_estimation. The run has three stages: a read phase copies out rows,
 * parameters and the project stamp, the solving works on those copies alone, and a write phase is
 * opened with the same stamp. The solver is retried with shorter windows until an attempt yields
 * some, and that attempt's windows are averaged into the sample.
 */
#include "app/commands/analysis/wind_estimation.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "algorithms/wind.hpp"
#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/analysis/analysis_command.hpp"
#include "storage/layer_columns.hpp"
#include "storage/project_config.hpp"

namespace korv {
namespace {

// Names the run to both phases: the source layer check and the opening of the write phase.
constexpr std::string_view kAnalysis = "wind estimation";
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// Counts the first, full-length attempt too, so a length is halved at most three times.
constexpr int kMaxAttempts = 4;
// A floor for the halves only. A 20 s flight still gets its one attempt at 20 s.
constexpr double kShortestWindowS = 30.0;

// Times are summed and differenced wider than i64, so no pair of stamps
// overflows.
using Wide = __int128;

// All that outlives the read phase. The stamp goes back to begin_write_phase, which ties the
// result to the project the rows came from.
struct SourceRows {
  std::string layer_name;
  SensorLayerColumns rows;
  WindSolverConfig parameters{};
  ProjectStamp stamp;
};

// The sensor layer's rows in idx order, only the columns the solver reads,
// and the effective parameters, copied out under the lock.
std::expected<SourceRows, AppError> read_source(AppState& state, LayerId source,
                                                const WindEstimationOverrides& overrides) {
  auto read = begin_read_phase(state);
  if (!read) return std::unexpected(std::move(read.error()));
  // The layer is checked before its columns are read, so an unsuitable source is refused without
  // loading rows.
  auto layer = sensor_source_layer(read->store(), source, kAnalysis);
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto rows = read_sensor_layer_columns(read->store(), source, kWindSolverColumns);
  if (!rows) return std::unexpected(app_error_from_storage(std::move(rows.error())));
  auto config = load_project_config(read->store());
  if (!config) return std::unexpected(std::move(config.error()));
  return SourceRows{std::move(layer->name), std::move(*rows), with_overrides(config->wind_solver, overrides),
                    read->stamp};
}

struct TimeSpan {
  Wide first = 0;
  Wide last = 0;
};

// Over every row with a time, usable or not.
std::optional<TimeSpan> time_span(std::span<const std::optional<std::int64_t>> times) {
  std::optional<TimeSpan> span;
  for (const std::optional<std::int64_t>& ts_ms : times) {
    // A row without a time cannot move either end. If no row has one, the span stays empty and the
    // caller gets nullopt.
    if (!ts_ms) continue;
    if (!span) {
      span = TimeSpan{*ts_ms, *ts_ms};
    } else {
      // Rows come in idx order, which need not be time order, so both ends are compared on every
      // row instead of taking the first and last.
      span->first = std::min<Wide>(span->first, *ts_ms);
      span->last = std::max<Wide>(span->last, *ts_ms);
    }
  }
  return span;
}

// After solve_with_halving, lengths_s has at least one entry and its last one produced `windows`.
// Empty windows mean that every attempt failed.
struct Attempts {
  std::vector<WindWindow> windows;  // of the last attempt
  std::vector<double> lengths_s;    // tried, in order
};

// The whole span first, then halves while nothing comes out.
Attempts solve_with_halving(std::span<const WindSecond> seconds, WindSolverConfig parameters,
                            double length_s) {
  Attempts out;
  while (true) {
    out.lengths_s.push_back(length_s);
    // Set on this function's own copy of the parameters, so the caller's configured window length
    // survives for the rose.
    parameters.window_length_s = length_s;
    out.windows = solve_wind_windows(seconds, parameters);
    // The next half is tested before it is tried. A 600 s flight may try 600, 300, 150 and 75 and
    // then stops on the count; a 100 s flight tries 100 and 50 and stops because 25 is under the
    // floor.
    if (!out.windows.empty() || length_s * 0.5 < kShortestWindowS ||
        out.lengths_s.size() == kMaxAttempts) {
      return out;
    }
    length_s *= 0.5;
  }
}

std::string tried_lengths(const std::vector<double>& lengths_s) {
  std::string out;
  for (const double length : lengths_s) {
    if (!out.empty()) out += ", ";
    // Rounded first because the format alone takes exact halves to the even number: 101 s halves
    // to 50.5, which reads "51s" here and would read "50s" without the call.
    out += fmt::format("{:.0f}s", std::round(length));
  }
  return out;
}

// The refusal given before any solving, when fewer than two usable seconds were aggregated.
AppError too_few_seconds(std::string_view layer, std::uint64_t seconds, std::size_t rows) {
  return AppError::internal(fmt::format(
      "Wind estimation produced no estimates for layer \"{}\": only {} of {} sensor rows carry the "
      "required fields (ts_ms, pitch, roll, heading, lat, lon). The wind solver needs full attitude + "
      "timestamp data — verify the source CSV/template populates those columns.",
      layer, seconds, rows));
}

// The refusal after the last attempt. The gate shown is the effective one, with the overrides
// applied.
AppError no_estimates(std::string_view layer, const Attempts& attempts, double gate) {
  return AppError::internal(fmt::format(
      "Wind estimation produced no estimates for layer \"{}\" after {} attempt(s) (windows tried: {}). "
      "Every window failed the heading-diversity gate ({:.2f}) — the flight path is too unidirectional "
      "within these windows. Try lowering `headingDiversityGate` in the dialog, or pick a source layer "
      "whose flight pattern includes more heading changes.",
      layer, attempts.lengths_s.size(), tried_lengths(attempts.lengths_s), gate));
}

// The layer's one sample: at the mean of the finite positions of all its
// rows, in the middle of its time span.
WindSampleRecord averaged_sample(const SensorLayerColumns& rows, const TimeSpan& span,
                                 double speed_ms, double direction_deg, std::optional<WindRose> rose) {
  double lat_sum = 0.0, lon_sum = 0.0;
  std::size_t placed = 0;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // Both coordinates must be finite for a row to count, so latitude and longitude are averaged
    // over the same rows.
    if (!std::isfinite(rows.lat[row]) || !std::isfinite(rows.lon[row])) continue;
    lat_sum += rows.lat[row];
    lon_sum += rows.lon[row];
    ++placed;
  }
  // Divides by the rows that were placed, not by all rows, or those without a position would pull
  // the mean toward zero.
  const double count = static_cast<double>(placed);
  // The midpoint lies between two i64 stamps, so narrowing it back is lossless. Stamps 1000 and
  // 4001 give 1000 + 3001 / 2 = 2500, the half millisecond dropped.
  const auto middle = static_cast<std::int64_t>(span.first + (span.last - span.first) / 2);
  return WindSampleRecord{lat_sum / count, lon_sum / count, middle, speed_ms, direction_deg,
                          std::nullopt, std::move(rose)};
}

}  // namespace

double mean_wind_direction_deg(const std::vector<WindWindow>& windows) {
  double sin_sum = 0.0, cos_sum = 0.0;
  for (const WindWindow& window : windows) {
    // Each direction is added as a unit vector, since plain averaging breaks at north: 350 and 10
    // degrees would give 180, while their vectors point north.
    sin_sum += std::sin(window.direction_deg * kDegToRad);
    cos_sum += std::cos(window.direction_deg * kDegToRad);
  }
  const double count = static_cast<double>(windows.size());
  double direction = std::fmod(std::atan2(sin_sum / count, cos_sum / count) * kRadToDeg, 360.0);
  // atan2 answers from -180 to 180 degrees, so western directions arrive negative: -90 becomes
  // 270.
  if (direction < 0.0) direction += 360.0;
  return direction;
}

double mean_wind_speed_ms(const std::vector<WindWindow>& windows) {
  double sum = 0.0;
  for (const WindWindow& window : windows) sum += window.speed_ms;
  return sum / static_cast<double>(windows.size());
}

WindSolverConfig with_overrides(WindSolverConfig config, const WindEstimationOverrides& overrides) {
  // value_or looks at whether a field is set, not at its value, so an override of 0 does replace
  // the configured number.
  config.window_step_s = overrides.window_step_s.value_or(config.window_step_s);
  config.heading_diversity_gate = overrides.heading_diversity_gate.value_or(config.heading_diversity_gate);
  config.min_altitude_m = overrides.min_altitude_m.value_or(config.min_altitude_m);
  config.min_ground_speed_ms = overrides.min_ground_speed_ms.value_or(config.min_ground_speed_ms);
  config.min_tilt_deg = overrides.min_tilt_deg.value_or(config.min_tilt_deg);
  config.wind_speed_correction = overrides.wind_speed_correction.value_or(config.wind_speed_correction);
  return config;
}

std::expected<void, AppError> write_wind_estimate_rows(IngestSink& sink, const WindSampleRecord& sample) {
  // A storage error becomes an AppError here, the form in which write_result_layer gets its
  // callback's failure.
  if (auto written = sink.write_wind_row(sample); !written) {
    return std::unexpected(app_error_from_storage(std::move(written.error())));
  }
  return {};
}

std::expected<WindEstimationResult, AppError> run_wind_estimation(
    AppState& state, LayerId source_layer_id, const std::optional<std::string>& requested_name,
    const WindEstimationOverrides& overrides) {
  auto source = read_source(state, source_layer_id, overrides);
  if (!source) return std::unexpected(std::move(source.error()));
  // Both names refer into `source`, which must stay alive and unmoved until the result is built.
  const std::string& name = source->layer_name;
  const SensorLayerColumns& rows = source->rows;

  // Every attempt and the rose solve the same seconds: aggregated once.
  const std::vector<WindSecond> seconds = aggregate_wind_seconds(rows);
  if (seconds.size() < 2) return std::unexpected(too_few_seconds(name, seconds.size(), rows.size()));
  // Two usable seconds mean two times, so the span exists.
  const TimeSpan span = *time_span(rows.ts_ms);
  const double span_s = static_cast<double>(span.last - span.first) / 1000.0;
  // Whole seconds, and never zero: a span of 0.4 s rounds to 0 and is raised to 1, as a window
  // needs a length.
  const double first_length_s = std::max(std::round(span_s), 1.0);
  const Attempts attempts = solve_with_halving(seconds, source->parameters, first_length_s);
  if (attempts.windows.empty()) {
    return std::unexpected(no_estimates(name, attempts, source->parameters.heading_diversity_gate));
  }

  // Only the successful attempt's windows are averaged, since each attempt replaces those of the
  // one before.
  const double speed = mean_wind_speed_ms(attempts.windows);
  const double direction = mean_wind_direction_deg(attempts.windows);
  // The rose takes the configured window length, not the one that worked.
  auto rose = estimate_wind_with_rose(seconds, source->parameters);
  // A missing rose does not fail the run; the sample is stored without one. Only the rose is taken
  // from the pair, so speed and direction stay the means computed above.
  const WindSampleRecord sample = averaged_sample(rows, span, speed, direction,
                                                  rose ? std::optional(std::move(rose->first)) : std::nullopt);
  const std::string output = output_layer_name(requested_name, name + "_wind");

  const std::size_t window_count = attempts.windows.size();
  // Opened only once the sample is complete, so a run that cannot be solved never starts a write.
  auto project = begin_write_phase(state, kAnalysis, source->stamp);
  if (!project) return std::unexpected(std::move(project.error()));
  auto written = write_result_layer(
      project->store(),
      {output, LayerKind::Wind, "<algorithm:wind_estimation>",
       fmt::format("wind-estimation (avg of {} windows)", window_count)},
      [&sample](IngestSink& sink) { return write_wind_estimate_rows(sink, sample); });
  if (!written) return std::unexpected(std::move(written.error()));
  // The last length tried is the one that worked: a 600 s flight solved at 150 s reports 150 and 3
  // attempts.
  return WindEstimationResult{written->id,
                              output,
                              static_cast<std::uint32_t>(window_count),
                              speed,
                              direction,
                              attempts.lengths_s.back(),
                              static_cast<std::uint32_t>(attempts.lengths_s.size())};
}

std::expected<WindEstimationResult, AppError> algo_wind_estimation_job(
    std::shared_ptr<Shell> app, AppState& state, const WindEstimationArgs& args) {
  // The callback borrows `args`, which is enough because the job's result is returned from this
  // very call.
  return run_analysis_job(std::move(app), state, {"Estimating wind from SENSOR…", std::nullopt},
                          [&args](AppState& shared) {
                            return run_wind_estimation(shared, args.source_layer_id, args.output_layer_name,
                                                       args.overrides);
                          });
}

namespace {

Reply algo_wind_estimation_command(CommandCall& call) {
  auto start = read_analysis_command_start(call);
  // A failed read already carries the reply to send, so it is returned as it stands. The source
  // and output name are read first, and their errors win over one in the overrides.
  if (!start) return std::move(start.error());
  auto overrides = read_arg<WindEstimationOverrides>(call, "overrides");
  if (!overrides) return std::move(overrides.error());
  WindEstimationArgs args{start->source, std::move(start->output), *overrides};
  // The closure holds its own copies of the app, the state handle and the arguments, so the job
  // reads nothing from `call` when it runs.
  return answer_blocking_job(call, [app = call.app(), state = start->state, args = std::move(args)]() {
    return algo_wind_estimation_job(app, *state, args);
  });
}

}  // namespace

std::vector<CommandRow> wind_estimation_command_rows() {
  return {{"algo_wind_estimation", CommandMode::Async, &algo_wind_estimation_command}};
}

}  // namespace korv
